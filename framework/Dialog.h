#pragma once
// A dialog made from a dialog template and run modally.

#include "framework/Wnd.h"

class CDataExchange {
  public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

class CDialog : public CWnd {
  public:
    CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Creates the window, initialises it, runs until EndDialog and destroys the window.
    // Returns the end code, or -1 when the window cannot be made.
    virtual INT_PTR DoModal();
    void EndDialog(int nResult);

    // Applies the template's initialisation data, then the data exchange in the load
    // direction. True gives the focus to the first control with a tab stop.
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* pDX);
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    // OK: the data exchange in the store direction, then the end. Cancel: the end at once.
    virtual void OnOK();
    virtual void OnCancel();

    DECLARE_MESSAGE_MAP(CDialog)

  private:
    friend class CDialogDriver;
    bool CreateFromTemplate();
    bool Initialize();
    void DestroyDialogWindow();

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;
    int m_nModalResult = 0;
    bool m_ended = false;
};
