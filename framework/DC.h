#pragma once

#include "framework/WinTypes.h"

class CFont;

// The device context that a control is about to draw with: its text colour and font.
class CDC {
  public:
    COLORREF SetTextColor(COLORREF color);
    COLORREF GetTextColor() const { return m_textColor; }

    // Returns the font replaced; null stands for the control's own font.
    CFont* SelectObject(CFont* pFont);
    CFont* GetCurrentFont() const { return m_font; }

    int GetDeviceCaps(int nIndex) const;

  private:
    COLORREF m_textColor = RGB(0, 0, 0);
    CFont* m_font = nullptr;
};
