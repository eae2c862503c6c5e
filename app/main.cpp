/*
 * Process entry point: runs the server without hooks and returns its code.
 */
#include "app/server_main.h"

int main(int argc, char *argv[])
{
    return runServer(argc, argv);
}
