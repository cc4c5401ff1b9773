// The command loop of a child, with the C and Q commands and the reply to a
// letter that no command uses.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "server_state.h"

static void changeDirectory(int controlSocket, int my_PID, const char *parameter,
                            char *responseBuffer)
{
    if (chdir(parameter) < 0) {
        snprintf(responseBuffer, RESPONSE_SIZE, "E%s\n", strerror(errno));
        sendResponse(responseBuffer, controlSocket);
        printf("Child %i: cd to %s failed with error %s", my_PID, parameter, responseBuffer);
        return;
    }
    printf("Child %i: Changed current directory to %s\n", my_PID, parameter);
    sendAck(controlSocket);
}

static void quitSession(int controlSocket, int my_PID)
{
    printf("Child %i: Quitting\n", my_PID);
    sendAck(controlSocket);
}

static void unknownCommand(int controlSocket, int my_PID)
{
    printf("Child %i: Ignored unknown command '%s'\n", my_PID, command);
    sendResponse("EUnknown command detected by server\n", controlSocket);
}

// Serves one client's commands; returns after answering Q. Every fatal
// condition ends the process inside the routine that meets it.
void serverLoop(int controlSocket, int my_PID)
{
    char responseBuffer[RESPONSE_SIZE];

    for (;;) {
        char *cmd = getCommand(controlSocket, my_PID);
        char codeLetter = cmd[0];
        const char *parameter = cmd + 1;

        switch (codeLetter) {
        case 'C':
            changeDirectory(controlSocket, my_PID, parameter, responseBuffer);
            break;
        case 'D':
            openDataConnection(controlSocket, my_PID, responseBuffer);
            break;
        case 'G':
            sendFile(controlSocket, my_PID, parameter, responseBuffer);
            break;
        case 'L':
            sendListing(controlSocket, my_PID);
            break;
        case 'P':
            receiveFile(controlSocket, my_PID, parameter, responseBuffer);
            break;
        case 'Q':
            quitSession(controlSocket, my_PID);
            return;
        default:
            unknownCommand(controlSocket, my_PID);
            break;
        }
    }
}
