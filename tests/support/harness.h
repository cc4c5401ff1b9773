// Test helpers: the real server in a scratch directory on a free loopback
// port, a raw client that sends exact bytes and reads reply lines, and the
// server's log lines.
#pragma once

#include "deadline.h"
#include "log_lines.h"
#include "raw_client.h"
#include "server_process.h"
