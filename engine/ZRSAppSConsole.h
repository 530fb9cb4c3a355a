// The engine's console front-end (module ZRSAppS, ZRSAppSConsole.cpp): a
// library of its own above the engine, linked by the console program and
// not by the window.
//
// ZRSAppConsoleMain reads the options, asks for the side when none is given
// and runs one simulation per side; its result is the process's exit status
// (0, 1 after a failed start, 2 after the usage text, 128 + SIGTERM when
// SIGTERM ended it). It returns only once the simulation's stop has closed
// the connection. Prompts go to the standard error, everything else to the
// standard output as UTF-8.
#pragma once

#include <cstdint>

int ZRSAppConsoleMain(const char* title, int argc, char** argv);
int ZRSAppConsoleUsage();  // returns the exit status 2
void ZRSAppConsoleHelp();
void ZRSAppConsoleStepHelp();
// 0 after a simulation; a failed start: its result + 10 (never 0).
int32_t ZRSAppConsoleRun(uint32_t flags, const char* iniPath, const char* mdPath, const char* scriptPath,
                         const char* section, int32_t receiveWait);
// replySf: the SxFy of the reply to the waiting primary, or 0.
int32_t ZRSAppConsoleSend(int32_t replySf);
int32_t ZRSAppConsoleScript();
// The chosen program's name into name (32 bytes); its number, -1 for none.
int32_t ZRSAppConsoleSelectProgram(char* name);
void ZRSAppConsoleDisplay(int32_t flags, const char* line);
