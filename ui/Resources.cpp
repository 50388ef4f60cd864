// The tool's resources: the dialog with its slot list, the icon and the version block.

#include <cstddef>

#include "framework/DialogTemplate.h"
#include "ui/Version.h"
#include "ui/WatchdogTemplate.h"
#include "ui/resource.h"

// An array of unknown bound has no sizeof here, so the byte count comes as a separate object.
extern const unsigned char kAppIconData[];
extern const std::size_t kAppIconDataSize;

namespace {

const AfxDialogResource kDialogs[] = {
    {IDD_WATCHDOG_DIALOG, &kWatchdogDialogTemplate, kWatchdogDialogInit},
};

// CWatchdogDlg's constructor loads its icon by this same id.
const AfxIconResource kIcons[] = {
    {IDI_APP_ICON, kAppIconData, kAppIconDataSize},
};

// The numeric parts and kVersionText each appear twice, once for the file and once for the
// product, so both versions move together. Language 0x0409 is US English.
const AfxVersionResource kVersions[] = {{
    .id = VS_VERSION_INFO,
    .fixed = {{kVersionMajor, kVersionMinor, kVersionPatch, kVersionTweak},
              {kVersionMajor, kVersionMinor, kVersionPatch, kVersionTweak}},
    .language = 0x0409,
    .codePage = 1252,
    .companyName = L"",
    .fileDescription = L"Drives a digital-output module and demonstrates its watchdog",
    .fileVersion = kVersionText,
    .internalName = L"Quillmere.exe",
    .legalCopyright = L"",
    .originalFilename = L"Quillmere.exe",
    .productName = L"Quillmere",
    .productVersion = kVersionText,
}};

// Nothing refers to this object by name: constructing it is its whole effect. It stands after the
// three tables it takes.
const AfxResourceRegistration kRegistration({kDialogs, kIcons, kVersions});

}  // namespace
