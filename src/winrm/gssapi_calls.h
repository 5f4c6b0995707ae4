// Included last by code that calls GSSAPI: each name below then goes through the table that
// libgssapi() loaded, so the calling code reads as plain GSSAPI. Call libgssapi() and check
// it first.
#pragma once

#include "winrm/gssapi_loader.h"

#define gss_display_status (::tamvik::checks::libgssapi()->gss_display_status)
#define gss_release_buffer (::tamvik::checks::libgssapi()->gss_release_buffer)
#define gss_import_name (::tamvik::checks::libgssapi()->gss_import_name)
#define gss_release_name (::tamvik::checks::libgssapi()->gss_release_name)
#define gss_acquire_cred_from (::tamvik::checks::libgssapi()->gss_acquire_cred_from)
#define gss_release_cred (::tamvik::checks::libgssapi()->gss_release_cred)
#define gss_init_sec_context (::tamvik::checks::libgssapi()->gss_init_sec_context)
#define gss_delete_sec_context (::tamvik::checks::libgssapi()->gss_delete_sec_context)
#define gss_wrap (::tamvik::checks::libgssapi()->gss_wrap)
#define gss_unwrap (::tamvik::checks::libgssapi()->gss_unwrap)
#define GSS_C_NT_USER_NAME (::tamvik::checks::libgssapi()->GSS_C_NT_USER_NAME)
#define GSS_C_NT_HOSTBASED_SERVICE (::tamvik::checks::libgssapi()->GSS_C_NT_HOSTBASED_SERVICE)
