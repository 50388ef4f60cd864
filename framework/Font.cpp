/*
 * Turns a point size into a pixel height and counts successful creations in an atomic that
 * deletion leaves alone.
 */
#include "framework/Font.h"

#include <atomic>

#include "framework/DC.h"

namespace {
std::atomic<int> g_fontsCreated{0};
}

BOOL CFont::CreatePointFont(int nPointSize, LPCTSTR lpszFaceName, CDC* pDC) {
    if (m_created || lpszFaceName == nullptr || *lpszFaceName == 0 || nPointSize <= 0) {
        return FALSE;
    }
    const CDC screen;
    const int dpiY = (pDC != nullptr ? pDC : &screen)->GetDeviceCaps(LOGPIXELSY);
    m_face = lpszFaceName;
    // Multiplying first keeps precision: at 96 dpi, size 85 gives 8160 / 720 = 11, the remainder
    // dropped.
    m_height = dpiY * nPointSize / 720;
    m_created = true;
    ++g_fontsCreated;
    return TRUE;
}

BOOL CFont::DeleteObject() {
    if (!m_created) {
        return FALSE;
    }
    m_created = false;
    m_face.clear();
    m_height = 0;
    return TRUE;
}

int CFont::CreatedCount() {
    return g_fontsCreated.load();
}
