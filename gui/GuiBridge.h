// The way from the engine's and the worker's threads into the GUI thread.
//
// A blocking call hands its work to the GUI thread's event queue and waits
// for the int result; any event loop of that thread serves it, nested ones
// (a box, a dialog) included. On the GUI thread itself the work runs at once.
// Display lines take no round trip: they go into the trace pane's queue, and
// the newest status line and the device-list refill are coalesced into one
// pending update, applied at most every 50 ms.
//
// Once closed (the frame starts destroying its windows) every call returns
// its closed result at once and callers already waiting are released.
#pragma once

#include <functional>

class QObject;
class CTrcView;

// Private kinds of the calls into the GUI thread.
constexpr int WM_APP_STATUS = 0x8000;
constexpr int WM_APP_TRACE = 0x8001;
constexpr int WM_APP_REPLY = 0x8002;
constexpr int WM_APP_SEQLINE = 0x8003;
constexpr int WM_APP_SEQEND = 0x8004;

// Opens the bridge on an object of the GUI thread and the trace pane the
// display lines go to.
void GuiBridgeOpen(QObject* receiver, CTrcView* trace);
// Closes it (GUI thread): later calls return at once, waiting callers are
// released, display writers are let go and no longer reach the pane.
void GuiBridgeClose();
bool GuiBridgeIsOpen();

// Runs work on the GUI thread and returns its result; closedResult when the
// bridge is closed or closes before the work has started. kind is one of the
// WM_APP_ kinds (for the count of waiting callers).
int GuiBridgeCall(int kind, const std::function<int()>& work, int closedResult);

// One display line (local text ending in CR LF) from any thread: into the
// trace pane's queue; lines beginning with '!', '#', '<', '>' or '@' become
// the newest status line (without CR LF), and '@' lines ask for a refill of
// the device-ID list. statusSink and refillSink run on the GUI thread.
void GuiBridgeDisplay(const char* line);
void GuiBridgeSetSinks(std::function<void(const char*)> statusSink, std::function<void()> refillSink);

// Callers waiting in GuiBridgeCall right now.
int GuiBridgeWaiting();
