/*
 * Keeps the text colour and font picked for drawing; each setter hands back the value it replaced,
 * so a caller can restore it afterwards.
 */
#include "framework/DC.h"

#include <QGuiApplication>
#include <QScreen>

COLORREF CDC::SetTextColor(COLORREF color) {
    const COLORREF previous = m_textColor;
    m_textColor = color;
    return previous;
}

CFont* CDC::SelectObject(CFont* pFont) {
    CFont* previous = m_font;
    m_font = pFont;
    return previous;
}

int CDC::GetDeviceCaps(int nIndex) const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Only the two resolution queries are answered; other indexes give 0.
    switch (nIndex) {
        case LOGPIXELSX:
            return screen != nullptr ? qRound(screen->logicalDotsPerInchX()) : 96;
        case LOGPIXELSY:
            return screen != nullptr ? qRound(screen->logicalDotsPerInchY()) : 96;
        default:
            return 0;
    }
}
