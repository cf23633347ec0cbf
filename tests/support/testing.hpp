#pragma once

// Everything an integration test needs: the test servers, a database of its own, child
// processes, ports, an HTTP client and log-line parsing.
#include "support/failure.hpp"
#include "support/http_client.hpp"
#include "support/json_lines.hpp"
#include "support/own_redis.hpp"
#include "support/proc_stat.hpp"
#include "support/server_process.hpp"
#include "support/tcp.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "support/test_servers.hpp"
