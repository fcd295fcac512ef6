#pragma once
// The Xray configuration document is written by VlessConfig::ToXrayJSON (config/vless.h).
#include "config/vless.h"
