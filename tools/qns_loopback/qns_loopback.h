#pragma once
// A stand-in for the relay tunnel client over ordinary Linux sockets (see
// qns_loopback.cpp), with the few controls a test needs.

#include "qnlib/qnsdk.h"

// 1: the next logins succeed (the default); 0: they fail.
void qns_loopback_set_login_result(int ok);
int qns_loopback_login_count(void);
int qns_loopback_disconnect_count(void);
// The settings record of the last login.
void qns_loopback_last_config(qnc_config *out);
// Plays a lost tunnel: the status drops and every relay socket closes.
void qns_loopback_drop_link(void);
int qns_loopback_open_socket_count(void);
