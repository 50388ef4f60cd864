#pragma once

#include "framework/DialogTemplate.h"

// The main dialog's template and its initialisation data (the slot list).
extern const DLGTEMPLATE kWatchdogDialogTemplate;
extern const DLGINITENTRY kWatchdogDialogInit[8];
