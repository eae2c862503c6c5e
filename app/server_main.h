// The server's run from the command line to its exit code, shared by the executables. Main thread.
#pragma once

// installHooks runs once the command line has been read, before any component starts; the
// service executable passes none.
int runServer(int argc, char *argv[], void (*installHooks)() = nullptr);
