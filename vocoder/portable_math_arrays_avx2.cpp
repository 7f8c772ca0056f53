// The array forms compiled for AVX2 (see vocoder/CMakeLists.txt); called only where the
// processor has it.
#include "vocoder/portable_math_arrays.h"
#include "vocoder/portable_math_kernels.h"

namespace vocoder::portable_math_arrays {

const Kernels kAvx2 = {ExpLoop, LogLoop, SinCosLoop, ScaledExpLoop, ScaledExpOverLoop, SqrtLoop, SplitLogPowersLoop,
                        ExactSinLoop, ExactCosLoop, ExactLogLoop, ExactExpLoop};

}  // namespace vocoder::portable_math_arrays
