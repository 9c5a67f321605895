// Output size rules of the layer classes; a false result hands the layer to the
// planning pass's own rule for its code.
#include "NNInference/NNLayer.h"
#include "NNInference/NNLayer_Combine.h"
#include "NNInference/NNLayer_Matrix.h"
#include "NNInference/NNLayer_Pointwise.h"
#include "NNInference/NNLayer_Shape.h"

bool NNLayer::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }
bool NNLayer_NonLinear::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }
bool NNLayer_LinearAXplusB::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }
bool NNLayer_Tile::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }
bool NNLayer_Reshape::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }
bool NNLayer_Transpose::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }
bool NNLayer_Matmul::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }
bool NNLayer_Dense::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }
bool NNLayer_Concatenate::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }
bool NNLayer_Add::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }
