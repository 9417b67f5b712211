#ifndef KALIBRO_COMMON_STATUS_H
#define KALIBRO_COMMON_STATUS_H

// Status codes shared with the operator layer and the Python layer. The values
// are part of the binary interface: never renumber.
constexpr int SUCCESS = 0;
// Large negative family (framework-independent algorithms, record patcher).
constexpr int GENERIC_ERROR = static_cast<int>(0xFFFF0000u);         // -65536
constexpr int BAD_PARAMETERS_ERROR = static_cast<int>(0xFFFF0006u);  // -65530
constexpr int OPEN_FILE_ERROR = static_cast<int>(0xFFFF0007u);       // -65529
constexpr int RECORD_FILE_ERROR = static_cast<int>(0xFFFF0008u);     // -65528
constexpr int NUMERICAL_ERROR = static_cast<int>(0xFFFF0011u);       // -65519
// Small positive family (functors, record model, some calibration routines).
constexpr int DEQ_SCALE_ERROR = 2;
constexpr int RECORD_PATH_ERROR = 5;
constexpr int RECORD_OPEN_ERROR = 6;
constexpr int ZERO_SIZE_ERROR = 8;
constexpr int FUSE_SCALE_ERROR = 9;
constexpr int COPY_SCALE_ERROR = 10;
constexpr int INVALID_DATA_ERROR = 13;
constexpr int UNKNOWN_KEY_ERROR = 14;
constexpr int EMPTY_CONTAINER_ERROR = 15;
constexpr int FACTOR_RANGE_ERROR = 17;  // not NUMERICAL_ERROR, though both end in 0x11

#endif
