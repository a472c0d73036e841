// Sample windows of the diagnostics (zarvowan --preview ping|perf|traffic): fake echoes, a fake speed
// test and sample traffic, so that the windows can be looked at without a network or an engine.
#pragma once

#include "zv_app.h"

QList<ZvPreview> ZvDiagPreviews();
