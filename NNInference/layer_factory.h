// The layer factory: the one table from a four-character type code to the layer
// class that serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "NNInference/NNLayer.h"

// A new layer of the class for `code`, with the per-code settings applied.
// Throws std::runtime_error "NNLayer creation error: <code>" for any other code.
std::unique_ptr<NNLayer> createLayer(uint32_t code);

// Every code the factory creates, in table order.
std::vector<uint32_t> knownLayerCodes();
