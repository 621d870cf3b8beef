// SPDX-License-Identifier: MIT
// Included first by every header that only the engine and its tests may use.
#pragma once

#ifndef FERRIK_ENGINE_INTERNAL
#error "engine internals: a front end includes engine/engine.h only"
#endif
