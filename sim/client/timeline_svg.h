// A picture of a session: one lane per run of the program, fraction done and CPU time
// against the seconds since that run started, with marks for the client's requests,
// checkpoints, trickles, uploads and how each run ended. A self-contained SVG document.
#ifndef TARVANE_SIM_CLIENT_TIMELINE_SVG_H
#define TARVANE_SIM_CLIENT_TIMELINE_SVG_H

#include <string>

#include "sim/client/session.h"

std::string render_timeline_svg(const SESSION_RECORD& record);

#endif
