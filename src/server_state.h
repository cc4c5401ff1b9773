// State shared by the modules of the server and the routines of the control
// channel. Every process has its own copy of the variables after fork.
#ifndef ZORVIKSERVE_SERVER_STATE_H
#define ZORVIKSERVE_SERVER_STATE_H

#include <netinet/in.h>
#include <sys/types.h>

#define COMMAND_SIZE 512    // a command line, its newline included
#define RESPONSE_SIZE 512   // a reply with variable text
#define CHUNK_SIZE 512      // one read and one write of a transfer
#define HOST_NAME_SIZE 1025 // a looked-up host name, NUL included

// The last line of a child that gives up, written by childExit and by a
// listing process whose program did not start.
#define FATAL_EXIT_LINE "Child %i: Fatal error, exiting.\n"

/* control_channel.cpp */
extern int debug;
extern char command[COMMAND_SIZE];
char *getCommand(int controlSocket, int my_PID);
void sendResponse(const char *string, int socket);
void sendAck(int socket);
int noSocket(int descriptor, int controlSocket);
[[noreturn]] void childExit(void);
ssize_t writeAll(int descriptor, const void *buffer, size_t length);
ssize_t readSome(int descriptor, void *buffer, size_t length);
void keepAlive(int socket);

/* command_loop.cpp */
void serverLoop(int controlSocket, int my_PID);

/* data_connection.cpp */
extern int dataSocket;
extern int clientIPAddress;
void openDataConnection(int controlSocket, int my_PID, char *responseBuffer);
void createDataSocket(int controlSocket, char *responseBuffer);
void closeDataSocket(void);
void resetDataSocket(void);

/* data_port.cpp */
extern in_addr_t listenAddress;
void setDataPorts(int low, int high, int listenPort);
int listenOnDataPort(int my_PID, int *portNumber);

/* transfers.cpp */
void sendFile(int controlSocket, int my_PID, const char *parameter, char *responseBuffer);
void receiveFile(int controlSocket, int my_PID, const char *parameter, char *responseBuffer);
void sendListing(int controlSocket, int my_PID);
void findListingProgram(void);

/* port_option.cpp */
int parsePort(const char *value);
int parsePortRange(const char *value, int *low, int *high);

/* service_notify.cpp */
void notifyReady(void);

#endif
