// Translations of kernel results shared by the IPC library's own files.
#pragma once

#include <orvex/types.h>

// The translation of ipc_send.
return_type ipc_send_result(return_type kernel_result);
// The translation of ipc_receive; a too-large answer reads as
// IPC_RETURN_MESSAGE_TOO_LARGE.
return_type ipc_receive_result(return_type kernel_result);
