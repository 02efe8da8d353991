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
// While error is not 0, every relay accept fails with it and leaves the
// client queued, as the stack's accept does when its descriptors are all
// taken. The number of accepts tried since the process began.
void qns_loopback_fail_accepts(int error);
long qns_loopback_accept_calls(void);
// While fail is not 0, every new event queue fails, as the stack's does when
// its descriptors are all taken.
void qns_loopback_fail_kqueues(int fail);
