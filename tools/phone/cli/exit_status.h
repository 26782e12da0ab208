#pragma once

// The test phone's exit status, which its help lists.
namespace vexa_phone::cli {

inline constexpr int kDone = 0;       // everything asked happened
inline constexpr int kFailed = 1;     // something asked did not happen, said on standard error
inline constexpr int kWrongUse = 2;   // a wrong argument: nothing was sent
inline constexpr int kEndedByPc = 3;  // the PC ended the session in order before the run was done

}  // namespace vexa_phone::cli
