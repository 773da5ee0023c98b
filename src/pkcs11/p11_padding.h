// PKCS#1 v1.5 blocks and the DigestInfo of RSA signatures, built and checked on the
// computer around the key's raw RSA operations.
//
// Blocks are k bytes long (the modulus length). The check functions take the block
// without its leading 0x00: `from` points at the block-type byte, flen is k - 1 and
// num is k.
#pragma once

// DER DigestInfo (NULL parameters) of digest under the algorithm nid (NID_md5,
// NID_sha1, NID_sha256, ...). *outLen: room in, length out. 0 on success; -1 for an
// unknown nid or too little room (then the needed length is in *outLen).
long EncodeHash(int nid, unsigned char* digest, unsigned long digestLen, unsigned char* out,
                unsigned long* outLen);

// The digest of the DigestInfo in[0..inLen). The whole of in must be exactly the
// DigestInfo that EncodeHash gives for nid and a digest of that algorithm's length:
// no trailing bytes, NULL parameters, minimal DER. *digestLen: room in, length out.
// 0 on success; -1 otherwise (when only the room is short, *digestLen holds the
// digest's length).
long DecodeHash(int nid, unsigned char* in, unsigned long inLen, unsigned char* digest,
                unsigned long* digestLen);

// Block type 1: 0x00 0x01, 0xFF..., 0x00, data. 1 on success, 0 when flen > tlen - 11.
int DT_RSA_padding_add_PKCS1_type_1(unsigned char* to, int tlen, const unsigned char* from,
                                    int flen);
// Data length with the data copied to to (room tlen); -1 on any fault.
int DT_RSA_padding_check_PKCS1_type_1(unsigned char* to, int tlen, const unsigned char* from,
                                      int flen, int num);

// Block type 2: 0x00 0x02, non-zero random filler, 0x00, data. The slot must hold a
// key. 1 on success, 0 when flen > tlen - 11 or no filler can be had.
int DT_RSA_padding_add_PKCS1_type_2(unsigned long slotID, unsigned char* to, int tlen,
                                    const unsigned char* from, int flen);
// The same for a device handle (null: no key, 0).
int ZK_PadType2(void* deviceHandle, unsigned char* to, int tlen, const unsigned char* from,
                int flen);
// Data length with the data copied to to (room tlen); -1 on any fault.
int DT_RSA_padding_check_PKCS1_type_2(unsigned char* to, int tlen, const unsigned char* from,
                                      int flen, int num);

// The data of a whole k-byte block of block type 1 or 2, its leading 0x00 included, into to
// (room tlen); -1 on any fault, a first byte other than 0x00 among them.
int ZK_UnpadBlock(unsigned char type, unsigned char* to, int tlen, const unsigned char* block,
                  int k);

// len random filler bytes from the host's CSPRNG; false when deviceHandle is null (the
// slot has no key) or the generator fails.
bool gen_random(void* deviceHandle, unsigned long len, unsigned char* buf);
