#pragma once

#include <string>

#include "framework/WinTypes.h"

class CDC;

// A logical font: a face and a character height in pixels. Making one touches no window, so
// it may be made, kept and destroyed at any time.
class CFont {
  public:
    CFont() = default;
    CFont(const CFont&) = delete;
    CFont& operator=(const CFont&) = delete;
    ~CFont() = default;

    // nPointSize in tenths of a point: the height becomes (vertical dpi x nPointSize / 720)
    // pixels, by integer division.
    BOOL CreatePointFont(int nPointSize, LPCTSTR lpszFaceName, CDC* pDC = nullptr);
    BOOL DeleteObject();

    bool IsCreated() const { return m_created; }
    const std::wstring& FaceName() const { return m_face; }
    int Height() const { return m_height; }

    // How many fonts this process has made.
    static int CreatedCount();

  private:
    bool m_created = false;
    std::wstring m_face;
    int m_height = 0;
};
