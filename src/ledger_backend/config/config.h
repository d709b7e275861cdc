#pragma once
// The configuration and credential store: runtime paths and environment, the credentials document
// with its sealing and masked view, the upstream base-URL pins and read-only file snapshots.
// Include this header, or the one of the concern you need.

#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/integrity.h"
#include "ledger_backend/config/masking.h"
#include "ledger_backend/config/paths.h"
#include "ledger_backend/config/protection.h"
#include "ledger_backend/config/secrets.h"
