// The process entry of an application built on the framework.

#include "framework/WinApp.h"

int main(int argc, char** argv) {
    return AfxWinMain(argc, argv);
}
