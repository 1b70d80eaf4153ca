/* Two translation units of one consumer program that both include the header: each
   defines IID_ISecretMan, and the program links with one copy of it. */
#include <QVStoreMan.h>

#ifdef __cplusplus
extern "C"
#endif
const IID* FirstUnitIid(void) { return &IID_ISecretMan; }
