/* The ComPort method interface: the one table of its 57 methods.
 *
 * Everything that lists the methods is generated from this table: the
 * class-data record (one token per method, in release order), the
 * registration table (in registration order), the apply and redispatch
 * stubs, the implementation declarations, and the C and C++ bindings.
 *
 * COMPORT_METHOD(slot, reg, Name, kind, params, args)
 *   slot    release order: the method's word in ComPortClassData (1..57)
 *   reg     the method's position in the registration table (1..57)
 *   Name    the method's name
 *   kind    V: declared without a result; L: returns one 32-bit integer
 *   params  the parameters after the object, each led by a comma: (, int32_t port)
 *   args    the same names, led by a comma: (, port)
 *
 * Rows appear in release order. Define COMPORT_METHOD, include this file,
 * undefine it.
 */
/* clang-format off */
COMPORT_METHOD( 1,  1, OS2COMInit,             V, (), ())
COMPORT_METHOD( 2,  2, OS2COMExit,             V, (), ())
COMPORT_METHOD( 3, 14, SetComPortInfo,         V, (, int32_t port, uint32_t bitRate, int32_t parity, int32_t dataBits, int32_t stopBits, const char* pipeName),
                                                  (, port, bitRate, parity, dataBits, stopBits, pipeName))
COMPORT_METHOD( 4, 13, ClosePort,              V, (), ())
COMPORT_METHOD( 5,  5, IsOpen,                 L, (), ())
COMPORT_METHOD( 6, 11, BufferSize,             L, (), ())
COMPORT_METHOD( 7, 12, BytesInOurBuffer,       L, (), ())
COMPORT_METHOD( 8, 15, SendByte,               V, (, int32_t value), (, value))
COMPORT_METHOD( 9, 16, SendBytes,              V, (, const void* data, uint32_t length), (, data, length))
COMPORT_METHOD(10, 17, GetByte,                L, (), ())
COMPORT_METHOD(11, 18, GetBytes,               L, (, void* buffer, int32_t maxBytes), (, buffer, maxBytes))
COMPORT_METHOD(12, 25, FlushBuffer,            V, (), ())
COMPORT_METHOD(13, 26, FlushIncoming,          V, (), ())
COMPORT_METHOD(14, 27, FlushOutgoing,          V, (), ())
COMPORT_METHOD(15, 28, SendCR,                 V, (), ())
COMPORT_METHOD(16, 29, SendLF,                 V, (), ())
COMPORT_METHOD(17, 30, SendCRLF,               V, (), ())
COMPORT_METHOD(18, 31, SendString,             V, (, const char* text, uint32_t delayMs), (, text, delayMs))
COMPORT_METHOD(19, 32, SendStringCR,           V, (, const char* text, uint32_t delayMs), (, text, delayMs))
COMPORT_METHOD(20, 33, ModemStatus,            L, (), ())
COMPORT_METHOD(21, 34, SendBreak,              V, (), ())
COMPORT_METHOD(22, 35, QuickHangup,            L, (), ())
COMPORT_METHOD(23,  3, OS2COMSuspend,          V, (), ())
COMPORT_METHOD(24,  4, OS2COMResume,           V, (), ())
COMPORT_METHOD(25,  6, RaiseDTR,               V, (), ())
COMPORT_METHOD(26,  7, LowerDTR,               V, (), ())
COMPORT_METHOD(27,  8, RaiseRTS,               V, (), ())
COMPORT_METHOD(28,  9, LowerRTS,               V, (), ())
COMPORT_METHOD(29, 10, BringRTSUp,             L, (), ())
COMPORT_METHOD(30, 19, SetXONXOFF,             V, (, int32_t flag), (, flag))
COMPORT_METHOD(31, 20, GetXONXOFF,             L, (), ())
COMPORT_METHOD(32, 21, GotXOFF,                L, (), ())
COMPORT_METHOD(33, 22, CancelXOFF,             V, (), ())
COMPORT_METHOD(34, 23, SetRTSCTS,              V, (, int32_t flag), (, flag))
COMPORT_METHOD(35, 24, GetRTSCTS,              L, (), ())
COMPORT_METHOD(36, 36, GetInstRecvCPS,         L, (), ())
COMPORT_METHOD(37, 37, GetAvgRecvCPS,          L, (, int32_t baseCount), (, baseCount))
COMPORT_METHOD(38, 38, GetAvgSendCPS,          L, (, int32_t baseCount), (, baseCount))
COMPORT_METHOD(39, 39, ResetAvgCPS,            V, (), ())
COMPORT_METHOD(40, 50, EmptyOS2Buffer,         V, (), ())
COMPORT_METHOD(41, 51, DisableFIFOs,           V, (), ())
COMPORT_METHOD(42, 52, EnableFIFOs,            L, (), ())
COMPORT_METHOD(43, 53, SetOS2DCB,              V, (), ())
COMPORT_METHOD(44, 54, GetBytesInBuffer,       L, (), ())
COMPORT_METHOD(45, 55, RestoreCOMParameters,   L, (, int32_t port), (, port))
COMPORT_METHOD(46, 56, SaveCOMParameters,      L, (, int32_t port), (, port))
COMPORT_METHOD(47, 57, ChunkIn,                V, (), ())
COMPORT_METHOD(48, 40, MasterLock,             L, (), ())
COMPORT_METHOD(49, 41, ExclusiveLock,          L, (, const char* name), (, name))
COMPORT_METHOD(50, 42, MasterUnLock,           L, (), ())
COMPORT_METHOD(51, 43, ExclusiveUnLock,        L, (), ())
COMPORT_METHOD(52, 44, QueryExclusiveLockName, L, (, char* buffer), (, buffer))
COMPORT_METHOD(53, 45, QueryExclusiveLock,     L, (), ())
COMPORT_METHOD(54, 46, QuerySignalRD,          L, (), ())
COMPORT_METHOD(55, 47, QuerySignalSD,          L, (), ())
COMPORT_METHOD(56, 48, QueryCOMHandle,         L, (), ())
COMPORT_METHOD(57, 49, QueryCOMStatus,         L, (), ())
/* clang-format on */
