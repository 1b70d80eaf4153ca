#include <QVStoreMan.h>

#include <string.h>

#ifdef __cplusplus
extern "C"
#endif
const IID* FirstUnitIid(void);

/* 0 when both units name one constant holding the identifier of the header's comment,
   {2218A1AF-08FD-4A93-8E2A-116CD7642B94}. */
int main(void) {
    static const unsigned char expected[16] = {0xAF, 0xA1, 0x18, 0x22, 0xFD, 0x08, 0x93, 0x4A,
                                               0x8E, 0x2A, 0x11, 0x6C, 0xD7, 0x64, 0x2B, 0x94};
    if (FirstUnitIid() != &IID_ISecretMan) return 1;
    return memcmp(&IID_ISecretMan, expected, sizeof(expected)) == 0 ? 0 : 2;
}
