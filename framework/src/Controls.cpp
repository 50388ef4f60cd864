// Control widgets from template rows.

#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "framework/src/WideText.h"
#include "framework/src/WndState.h"

namespace {

Qt::FocusPolicy FocusPolicyOf(DWORD style, bool takesInput) {
    if (style & WS_TABSTOP) {
        return Qt::StrongFocus;
    }
    return takesInput ? Qt::ClickFocus : Qt::NoFocus;
}

// An editable combo box's field, with the completer the combo box would give it: inline,
// ignoring case. Hooking a completer up to the list costs start-up as much as making the field,
// and nothing completes before a key is typed, so the field hooks its completer up to the list
// at the first key.
class ComboField : public QLineEdit {
  public:
    explicit ComboField(QComboBox* combo) : QLineEdit(combo), m_combo(combo) {
        auto* completer = new QCompleter(this);
        completer->setCaseSensitivity(Qt::CaseInsensitive);
        completer->setCompletionMode(QCompleter::InlineCompletion);
        completer->setCompletionColumn(combo->modelColumn());
        setCompleter(completer);
    }

  protected:
    bool event(QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::ShortcutOverride:
            case QEvent::InputMethod:
                if (QCompleter* completer = this->completer();
                    completer != nullptr && completer->model() == nullptr) {
                    completer->setModel(m_combo->model());
                }
                break;
            default:
                break;
        }
        return QLineEdit::event(event);
    }

  private:
    QComboBox* const m_combo;
};

// As QComboBox::setEditable(true), with the field above and without making the drop-down list:
// the combo box makes that when it first shows it, as it would for one made editable, and the
// two lists look and behave the same.
void MakeEditable(QComboBox* combo) {
    auto* field = new ComboField(combo);
    field->setPalette(combo->palette());
    combo->setLineEdit(field);  // keeps the field's completer, where it would make one
    combo->setCompleter(field->completer());
    if (!combo->testAttribute(Qt::WA_Resized)) {
        combo->adjustSize();
    }
}

}  // namespace

QPalette::ColorRole TextRoleOf(ControlKind kind) {
    switch (kind) {
        case ControlKind::Edit:
        case ControlKind::ReadOnlyEdit:
        case ControlKind::ComboBox:
            return QPalette::Text;
        case ControlKind::PushButton:
            return QPalette::ButtonText;
        default:
            return QPalette::WindowText;
    }
}

QColor DefaultTextColor(const CWndState& state) {
    return QApplication::palette(state.widget).color(TextRoleOf(state.kind));
}

QWidget* CreateControlWidget(const DLGITEMTEMPLATE& item, QWidget* parent, ControlKind* kind) {
    const QString windowClass = FromWide(item.windowClass);
    const QString text = FromWide(item.text);
    QWidget* widget = nullptr;
    bool takesInput = true;
    if (windowClass == FromWide(WC_STATIC)) {
        auto* label = new QLabel(parent);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // A left-aligned static wraps at word breaks; one only a line high keeps its line,
        // so that a text a pixel or two wider than the original face made it stays whole.
        label->setWordWrap(item.cy >= 16);
        label->setText(text);
        *kind = ControlKind::Static;
        takesInput = false;
        widget = label;
    } else if (windowClass == FromWide(WC_EDIT)) {
        auto* edit = new QLineEdit(parent);
        edit->setReadOnly(item.style & ES_READONLY);
        edit->setFrame(item.style & WS_BORDER);
        edit->setText(text);
        *kind = (item.style & ES_READONLY) ? ControlKind::ReadOnlyEdit : ControlKind::Edit;
        widget = edit;
    } else if (windowClass == FromWide(WC_COMBOBOX)) {
        auto* combo = new QComboBox(parent);
        if ((item.style & 0x3) == CBS_DROPDOWN) {
            MakeEditable(combo);
        }
        combo->setInsertPolicy(QComboBox::NoInsert);  // a typed text never enters the list
        *kind = ControlKind::ComboBox;
        widget = combo;
    } else if (windowClass == FromWide(WC_BUTTON)) {
        if ((item.style & BS_TYPEMASK) == BS_GROUPBOX) {
            widget = new QGroupBox(text, parent);
            *kind = ControlKind::GroupBox;
            takesInput = false;
        } else {
            auto* button = new QPushButton(text, parent);
            button->setAutoDefault(false);
            button->setDefault((item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
            *kind = ControlKind::PushButton;
            widget = button;
        }
    } else {
        return nullptr;
    }
    widget->setFocusPolicy(FocusPolicyOf(item.style, takesInput));
    widget->setEnabled(!(item.style & WS_DISABLED));
    if (!(item.style & WS_VISIBLE)) {
        widget->hide();
    }
    return widget;
}
