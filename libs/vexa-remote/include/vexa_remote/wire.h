#pragma once

// The phone protocol's messages in their compact binary encoding: the `Writer`/`Reader` pair,
// `WireError`, the control messages and the input events, datagrams and media chunks.
#include "vexa_remote/wire_control.h"
#include "vexa_remote/wire_error.h"
#include "vexa_remote/wire_media.h"
#include "vexa_remote/wire_reader.h"
#include "vexa_remote/wire_writer.h"
