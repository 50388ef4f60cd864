#pragma once
// Dialog templates, their initialisation data and the other resources an application
// registers with the framework, as plain data.

#include <cstddef>
#include <span>

#include "framework/WinTypes.h"

// Window classes of the controls a template may hold.
inline constexpr LPCTSTR WC_STATIC = L"Static";
inline constexpr LPCTSTR WC_EDIT = L"Edit";
inline constexpr LPCTSTR WC_BUTTON = L"Button";
inline constexpr LPCTSTR WC_COMBOBOX = L"ComboBox";

// One control; position and size in dialog units.
struct DLGITEMTEMPLATE {
    int id;
    LPCTSTR windowClass;
    LPCTSTR text;
    short x, y, cx, cy;
    DWORD style;
    DWORD exStyle = 0;
};

struct DLGTEMPLATE {
    LPCTSTR caption;
    short x, y, cx, cy;
    DWORD style;
    DWORD exStyle;
    LPCTSTR fontFace;
    WORD pointSize;
    std::span<const DLGITEMTEMPLATE> controls;  // in template order: tab and stacking order
};

// A request that the dialog's initialisation sends to one of its controls.
struct DLGINITENTRY {
    int controlId;
    UINT message;  // CB_ADDSTRING
    LPCTSTR text;
};

struct AfxDialogResource {
    UINT id;
    const DLGTEMPLATE* dialogTemplate;
    std::span<const DLGINITENTRY> initData;
};

// An icon file (the .ico format), with all its images.
struct AfxIconResource {
    UINT id;
    const unsigned char* data;
    std::size_t size;
};

struct VS_FIXEDVERSION {
    WORD fileVersion[4];
    WORD productVersion[4];
};

struct AfxVersionResource {
    UINT id;
    VS_FIXEDVERSION fixed;
    WORD language;  // 0x0409: U.S. English
    WORD codePage;  // 1252
    LPCTSTR companyName;
    LPCTSTR fileDescription;
    LPCTSTR fileVersion;
    LPCTSTR internalName;
    LPCTSTR legalCopyright;
    LPCTSTR originalFilename;
    LPCTSTR productName;
    LPCTSTR productVersion;
};

struct AfxResourceTable {
    std::span<const AfxDialogResource> dialogs;
    std::span<const AfxIconResource> icons;
    std::span<const AfxVersionResource> versions;
};

// Registers an application's resources; an object of static storage does it at load.
class AfxResourceRegistration {
  public:
    explicit AfxResourceRegistration(const AfxResourceTable& table);
};

const AfxDialogResource* AfxFindDialogResource(UINT id);
const AfxIconResource* AfxFindIconResource(UINT id);
const AfxVersionResource* AfxFindVersionResource(UINT id);

// Dialog units to pixels, from the template font's average character width and height.
struct DialogBaseUnits {
    int cx;
    int cy;
};
constexpr int MulDiv(int number, int numerator, int denominator) {
    const long long product = static_cast<long long>(number) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>((product >= 0 ? product + half : product - half) / denominator);
}
constexpr int DialogUnitsToPixelsX(int x, DialogBaseUnits units) {
    return MulDiv(x, units.cx, 4);
}
constexpr int DialogUnitsToPixelsY(int y, DialogBaseUnits units) {
    return MulDiv(y, units.cy, 8);
}
