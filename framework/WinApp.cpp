#include "framework/WinApp.h"

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/DialogTemplate.h"
#include "framework/src/ApplicationHost.h"
#include "framework/src/CommandLine.h"
#include "framework/src/IconImages.h"
#include "framework/src/WideText.h"
#include "framework/src/WindowSystemStart.h"
#include "framework/src/WndState.h"

namespace {

CWinApp* g_application = nullptr;
std::wstring g_defaultAppName;

}  // namespace

IMPLEMENT_EMPTY_MESSAGE_MAP(CWinApp, CCmdTarget)

CWinApp::CWinApp(LPCTSTR lpszAppName) : m_pszAppName(lpszAppName) {
    g_application = this;
}

CWinApp::~CWinApp() {
    // A later application object may have taken the slot; only the current holder clears it.
    if (g_application == this) {
        g_application = nullptr;
    }
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::Run() {
    // The event loop's own return code is dropped; ExitInstance decides the result.
    QCoreApplication::exec();
    return ExitInstance();
}

int CWinApp::ExitInstance() {
    return 0;
}

void CWinApp::SetRegistryKey(LPCTSTR lpszRegistryKey) {
    m_pszRegistryKey = lpszRegistryKey;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    const AfxIconResource* resource = AfxFindIconResource(nIDResource);
    ApplicationHost* host = ApplicationHost::Instance();
    if (resource == nullptr || host == nullptr) {
        return nullptr;
    }
    // Wraps the resource's bytes without copying them, so they must stay in place while the images
    // are decoded.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(resource->data),
                                                     static_cast<qsizetype>(resource->size));
    QIcon icon;
    for (const QImage& image : IconImages(bytes)) {
        icon.addPixmap(QPixmap::fromImage(image));
    }
    // No decoded image leaves the icon null, and the caller gets a null handle instead of an empty
    // icon.
    return icon.isNull() ? nullptr : host->AddIcon(icon);
}

CWinApp* AfxGetApp() {
    return g_application;
}

int AfxWinMain(int argc, char** argv) {
    const std::string program =
        argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("application");
    CWinApp* application = AfxGetApp();
    if (application == nullptr) {
        std::fprintf(stderr, "%s: the program has no application object.\n", program.c_str());
        return 1;
    }
    WindowSystemCommandLine commandLine(argc, argv);
    if (const std::optional<int> answered = AnswerInformationOptions(commandLine, program)) {
        return *answered;
    }
    const std::unique_ptr<ApplicationHost> host = OpenWindowSystem(commandLine, program);
    if (host == nullptr) {
        return 1;
    }
    // What the window system left is no option of its own, nor of the program's.
    if (const std::optional<int> refused = RefuseArgumentsLeft(commandLine, program)) {
        return *refused;
    }
    if (application->m_pszAppName == nullptr) {
        g_defaultAppName = ToWide(QString::fromStdString(program));
        application->m_pszAppName = g_defaultAppName.c_str();
    }
    QCoreApplication::setApplicationName(FromWide(application->m_pszAppName));
    if (const AfxVersionResource* version = AfxFindVersionResource(1)) {
        QCoreApplication::setApplicationVersion(FromWide(version->productVersion));
    }
    if (!application->InitInstance()) {
        return application->ExitInstance();
    }
    return application->Run();
}
