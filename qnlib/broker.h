// The broker request: one HTTPS POST that names the relay server to use,
// with failover between two broker URLs and retry rounds.
#pragma once

#include "qnlib/qnsdk.h"

struct broker_params {
  char host[65];
  char address[16];
  int port;
  char url[256];
  char account[257];
  char password[65];
  char reject_address[16];
  int reject_port;
  int tls;
  char cipher[33];
  char ca_dir[1024];
  int use_client_cert;
  char cert_file[1024];
  char key_file[1024];
};

struct broker_reply {
  char broker_name[65];
  char product_version[12];
  int protocol_version;
  char relay_address[16];
  int relay_ports[9];
  int error;
};

// Client result: 0 relay found; 2 unusable settings; 4 communication or
// request error; 5 authentication refused; 9 certificate error; -1 unknown.
// stop_fd (>= 0) ends the request early when it becomes readable.
int qnc_broker_request(qnc_config* config, broker_params* params, broker_reply* reply, int stop_fd);
// 0; -1 unusable URL or unknown host; -2 temporary name-lookup failure.
int qnc_parse_url(const char* url, char host[65], char address[16], int* port, int* tls);
int set_broker_request(qnc_config* config, broker_params* params);
// Formats the request body into out (size bytes); its length, or -1 when it
// does not fit.
int broker_make_request(const qnc_config* config, const broker_params* params, char* out, int size);
// One exchange; transport result 0..6 (1 also for a stop).
int broker_comm(const broker_params* params, const char* body, char* reply_body, int reply_size,
                int timeout_s, int stop_fd);
int broker_request(qnc_config* config, broker_params* params, broker_reply* reply, int stop_fd);
// 0, or -1 for a reply that cannot be taken whole.
int broker_parse_response(const qnc_config* config, const char* body, broker_reply* reply);

// The pause between retry rounds (10 s unless changed; tests shorten it).
void qnc_broker_set_retry_pause_ms(int ms);
// The broker index tried first by the next request (0 or 1).
int qnc_broker_preferred(void);
