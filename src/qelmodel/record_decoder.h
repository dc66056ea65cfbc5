// Decoders of the records of the model section. Failures are recorded in the reader (the first
// one sticks); the returned value is then meaningless and must be dropped.
#pragma once

#include "lattix/tensor.h"
#include "qelmodel/metadata.h"
#include "qelmodel/network.h"
#include "qelmodel/value_reader.h"

namespace qel::model {

// A tensor reference resolved against this thread's active TensorDecodeContext.
lattix::Tensor read_tensor(ValueReader& r);
ModelNetwork read_network(ValueReader& r);
ModelMetadata read_metadata(ValueReader& r);

}  // namespace qel::model
