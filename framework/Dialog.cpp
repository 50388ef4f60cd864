#include "framework/Dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QPushButton>

#include "framework/DC.h"
#include "framework/src/ApplicationHost.h"
#include "framework/src/DialogFaces.h"
#include "framework/src/DialogWidget.h"
#include "framework/src/WideText.h"
#include "framework/src/WndState.h"

namespace {

// A label's text as a screen reader says it: without the marks of its mnemonic ("&&" is an
// ampersand) and the blanks around it.
QString AccessibleLabelText(LPCTSTR text) {
    const QString marked = FromWide(text);
    QString spoken;
    for (qsizetype i = 0; i < marked.size(); ++i) {
        if (marked[i] == QLatin1Char('&') && ++i >= marked.size()) {
            break;
        }
        spoken += marked[i];
    }
    return spoken.trimmed();
}

bool TakesText(ControlKind kind) {
    return kind == ControlKind::Edit || kind == ControlKind::ReadOnlyEdit ||
           kind == ControlKind::ComboBox;
}

// Adds a text to a combo box's list, in its place when the list is sorted; the index, or -1.
int AddComboString(CWnd& control, LPCTSTR text, bool sorted) {
    auto* combo = qobject_cast<QComboBox*>(CWndState::Of(control).widget.data());
    if (combo == nullptr || text == nullptr) {
        return -1;
    }
    const QString item = FromWide(text);
    int index = combo->count();
    if (sorted) {
        for (int i = 0; i < combo->count(); ++i) {
            if (QString::compare(item, combo->itemText(i), Qt::CaseInsensitive) < 0) {
                index = i;
                break;
            }
        }
    }
    // Adding to the list must not pick an entry: the field keeps its text.
    const QString textBefore = combo->currentText();
    combo->insertItem(index, item);
    combo->setCurrentIndex(-1);
    combo->setEditText(textBefore);
    return index;
}

}  // namespace

const AfxMessageEntry<CDialog> CDialog::messageEntries[] = {
    ON_COMMAND(IDOK, &CDialog::OnOK),
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel),
};
IMPLEMENT_MESSAGE_MAP(CDialog, CWnd)

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() {
    DestroyDialogWindow();
}

bool CDialog::CreateFromTemplate() {
    const AfxDialogResource* resource = AfxFindDialogResource(m_nIDTemplate);
    if (resource == nullptr || resource->dialogTemplate == nullptr ||
        ApplicationHost::Instance() == nullptr) {
        return false;
    }
    const DLGTEMPLATE& dialogTemplate = *resource->dialogTemplate;
    CWndState& state = CWndState::Of(*this);
    auto* widget = new DialogWidget(this);
    state.widget = widget;
    state.dialog = this;
    state.kind = ControlKind::Dialog;
    widget->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint);
    widget->setWindowTitle(FromWide(dialogTemplate.caption));

    QFont font(SubstituteFace(FromWide(dialogTemplate.fontFace)));
    font.setPixelSize(MulDiv(dialogTemplate.pointSize, CDC().GetDeviceCaps(LOGPIXELSY), 72));
    state.dialogFont = font;
    state.baseUnits = BaseUnitsOf(font);
    // The controls take the dialog's font from the dialog. The application's font is the
    // desktop's and is never set, not even for a while: Qt takes a font the program has set as
    // its own choice, and a change of the desktop's font would then no longer reach message boxes.
    // (A line edit lays its empty text out once in the application's font as it is made.)
    widget->setFont(font);
    const DialogBaseUnits units = state.baseUnits;
    widget->move(DialogUnitsToPixelsX(dialogTemplate.x, units),
                 DialogUnitsToPixelsY(dialogTemplate.y, units));
    widget->setFixedSize(DialogUnitsToPixelsX(dialogTemplate.cx, units),
                         DialogUnitsToPixelsY(dialogTemplate.cy, units));
    CWndState::AttachHandle(*this);

    QWidget* previous = nullptr;
    QString labelBefore;
    for (const DLGITEMTEMPLATE& item : dialogTemplate.controls) {
        auto control = std::make_unique<CWnd>();
        CWndState& controlState = CWndState::Of(*control);
        QWidget* controlWidget = CreateControlWidget(item, widget, &controlState.kind);
        if (controlWidget == nullptr) {
            return false;
        }
        controlState.widget = controlWidget;
        controlState.dialog = this;
        controlState.controlId = item.id;
        // As the dialog manager names them for screen readers: a field by the label before it.
        if (controlState.kind == ControlKind::Static) {
            labelBefore = AccessibleLabelText(item.text);
        } else if (TakesText(controlState.kind)) {
            controlWidget->setAccessibleName(labelBefore);
        }
        int height = DialogUnitsToPixelsY(item.cy, units);
        if (auto* combo = qobject_cast<QComboBox*>(controlWidget)) {
            // The template's height includes the dropped-down list; the field keeps its own.
            const int fieldHeight = std::min(height, combo->sizeHint().height());
            combo->setMaxVisibleItems(std::max(
                1, (height - fieldHeight) / std::max(1, combo->fontMetrics().height() + 2)));
            height = fieldHeight;
        }
        controlWidget->setGeometry(DialogUnitsToPixelsX(item.x, units),
                                   DialogUnitsToPixelsY(item.y, units),
                                   DialogUnitsToPixelsX(item.cx, units), height);
        if (previous != nullptr) {
            QWidget::setTabOrder(previous, controlWidget);
        }
        previous = controlWidget;
        if (auto* button = qobject_cast<QPushButton*>(controlWidget)) {
            const int id = item.id;
            QObject::connect(button, &QPushButton::clicked, widget,
                             [this, id] { SendCommand(this, id); });
        }
        CWndState::AttachHandle(*control);
        state.controls.push_back(std::move(control));
    }
    // The first control of the template is on top.
    for (auto it = state.controls.rbegin(); it != state.controls.rend(); ++it) {
        CWndState::Of(**it).widget->raise();
    }
    return true;
}

bool CDialog::Initialize() {
    m_ended = false;
    const BOOL focusFirst = OnInitDialog();
    if (m_ended) {
        return false;
    }
    QWidget* widget = CWndState::Of(*this).widget;
    widget->show();
    widget->activateWindow();
    if (focusFirst) {
        for (const auto& control : CWndState::Of(*this).controls) {
            QWidget* candidate = CWndState::Of(*control).widget;
            if ((candidate->focusPolicy() & Qt::TabFocus) && candidate->isEnabled() &&
                candidate->isVisible()) {
                candidate->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
    return true;
}

void CDialog::DestroyDialogWindow() {
    CWndState& state = CWndState::Of(*this);
    while (!state.qtTimerById.empty()) {
        KillTimer(state.qtTimerById.begin()->first);
    }
    for (auto& control : state.controls) {
        CWndState::DetachHandle(*control);
    }
    CWndState::DetachHandle(*this);
    delete state.widget.data();
    state.controls.clear();
}

INT_PTR CDialog::DoModal() {
    if (!CreateFromTemplate()) {
        DestroyDialogWindow();
        return -1;
    }
    if (Initialize()) {
        QEventLoop loop;
        CWndState::Of(*this).modalLoop = &loop;
        loop.exec();
        CWndState::Of(*this).modalLoop = nullptr;
    }
    DestroyDialogWindow();
    return m_nModalResult;
}

void CDialog::EndDialog(int nResult) {
    m_nModalResult = nResult;
    m_ended = true;
    CWndState& state = CWndState::Of(*this);
    if (state.widget != nullptr) {
        state.widget->hide();
    }
    if (state.modalLoop != nullptr) {
        state.modalLoop->exit();
    }
}

BOOL CDialog::OnInitDialog() {
    const AfxDialogResource* resource = AfxFindDialogResource(m_nIDTemplate);
    const DLGTEMPLATE* dialogTemplate = resource->dialogTemplate;
    for (const DLGINITENTRY& entry : resource->initData) {
        CWnd* control = GetDlgItem(entry.controlId);
        bool sorted = false;
        for (const DLGITEMTEMPLATE& item : dialogTemplate->controls) {
            if (item.id == entry.controlId) {
                sorted = item.style & CBS_SORT;
                break;
            }
        }
        if (control == nullptr || entry.message != CB_ADDSTRING ||
            AddComboString(*control, entry.text, sorted) < 0) {
            EndDialog(-1);
            return FALSE;
        }
    }
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange exchange(this, bSaveAndValidate);
    DoDataExchange(&exchange);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) {
        return;
    }
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}
