// A platform theme for tests, standing in for a desktop's: it gives the application its font, as
// a desktop's theme does (message boxes, menus and the rest take it), and changes it live, as a
// desktop does when its user picks another font. A test asks for a change by setting the
// application's property "testDesktopFontPixels" to the new pixel size; the theme then tells the
// window system that it changed, as a desktop's theme does.

#include <qpa/qplatformtheme.h>
#include <qpa/qplatformthemeplugin.h>
#include <qpa/qwindowsysteminterface.h>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QVariant>

namespace {

constexpr const char* kProperty = "testDesktopFontPixels";

class DesktopTheme : public QPlatformTheme {
  public:
    DesktopTheme() { SetPixelSize(15); }
    const QFont* font(Font type) const override { return type == SystemFont ? &m_font : nullptr; }
    void SetPixelSize(int pixels) {
        m_font = QFont(QStringLiteral("DejaVu Sans"));
        m_font.setPixelSize(pixels);
    }

  private:
    QFont m_font;
};

class DesktopThemePlugin : public QPlatformThemePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QPlatformThemeFactoryInterface_iid FILE "DesktopTheme.json")

  public:
    QPlatformTheme* create(const QString& key, const QStringList&) override {
        if (key.compare(QLatin1String("quillmere-test-desktop"), Qt::CaseInsensitive) != 0) {
            return nullptr;
        }
        m_theme = new DesktopTheme;
        if (QCoreApplication* application = QCoreApplication::instance()) {
            application->installEventFilter(this);
        }
        return m_theme;
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::DynamicPropertyChange && m_theme != nullptr &&
            watched == QCoreApplication::instance() &&
            static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kProperty) {
            m_theme->SetPixelSize(watched->property(kProperty).toInt());
            QWindowSystemInterface::handleThemeChange<
                QWindowSystemInterface::SynchronousDelivery>();
        }
        return false;
    }

  private:
    DesktopTheme* m_theme = nullptr;  // owned by the window system
};

}  // namespace

#include "DesktopTheme.moc"
