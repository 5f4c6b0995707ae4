// Included last by code that calls libssh: each function name below then calls through the
// table that libssh() loaded, so the calling code reads as plain libssh. Call libssh() and
// check it first.
#pragma once

#include "checks/libssh_loader.h"

#define ssh_new (::tamvik::checks::libssh()->ssh_new)
#define ssh_free (::tamvik::checks::libssh()->ssh_free)
#define ssh_disconnect (::tamvik::checks::libssh()->ssh_disconnect)
#define ssh_get_fd (::tamvik::checks::libssh()->ssh_get_fd)
#define ssh_get_error (::tamvik::checks::libssh()->ssh_get_error)
#define ssh_options_set (::tamvik::checks::libssh()->ssh_options_set)
#define ssh_connect (::tamvik::checks::libssh()->ssh_connect)
#define ssh_session_is_known_server (::tamvik::checks::libssh()->ssh_session_is_known_server)
#define ssh_session_update_known_hosts (::tamvik::checks::libssh()->ssh_session_update_known_hosts)
#define ssh_userauth_none (::tamvik::checks::libssh()->ssh_userauth_none)
#define ssh_userauth_list (::tamvik::checks::libssh()->ssh_userauth_list)
#define ssh_userauth_password (::tamvik::checks::libssh()->ssh_userauth_password)
#define ssh_userauth_kbdint (::tamvik::checks::libssh()->ssh_userauth_kbdint)
#define ssh_userauth_kbdint_getnprompts (::tamvik::checks::libssh()->ssh_userauth_kbdint_getnprompts)
#define ssh_userauth_kbdint_getname (::tamvik::checks::libssh()->ssh_userauth_kbdint_getname)
#define ssh_userauth_kbdint_getinstruction (::tamvik::checks::libssh()->ssh_userauth_kbdint_getinstruction)
#define ssh_userauth_kbdint_getprompt (::tamvik::checks::libssh()->ssh_userauth_kbdint_getprompt)
#define ssh_userauth_kbdint_setanswer (::tamvik::checks::libssh()->ssh_userauth_kbdint_setanswer)
