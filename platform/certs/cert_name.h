// Distinguished-name objects: set from DER, read back as DER, as their
// attribute-value assertions in encoded order, and as text.
#pragma once

#include "platform/certs/certc.h"

extern "C" {

// One attribute-value assertion, pointing into the name object.
typedef struct {
  ITEM type;   // the attribute's object identifier, DER contents only
  ITEM value;  // the value's bytes as encoded, whatever their string type
  int tag;     // that string type (12 UTF8String, 19 PrintableString, 30 BMPString, ...)
} NAME_AVA;

int C_CreateNameObject(NAME_OBJ* name);
void C_DestroyNameObject(NAME_OBJ* name);
int C_SetNameBER(NAME_OBJ name, const unsigned char* der, unsigned int len);
int C_GetNameDER(NAME_OBJ name, unsigned char** der, unsigned int* len);
int C_GetNameAVACount(NAME_OBJ name, unsigned int* count);
int C_GetNameAVA(NAME_OBJ name, unsigned int index, NAME_AVA* ava);
// Appends an attribute-value assertion as a component of its own: the
// attribute by its object identifier (DER contents), the value's bytes
// encoded as the ASN.1 string type `tag` (19 PrintableString, 22 IA5String).
int C_AddNameAVA(NAME_OBJ name, const unsigned char* type, unsigned int typeLen, int tag, const unsigned char* value,
                 unsigned int valueLen);
// The name as one line of text ("CN=..., O=..."), owned by the object.
int C_GetNameString(NAME_OBJ name, char** text);
// The same for two DER names: 0 when they are the same name as RFC 5280
// compares names (the string types and the case of ASCII letters do not
// matter, blanks are folded), 1 when they are not, or the status of a name
// that does not read.
int C_SameName(const ITEM* first, const ITEM* second);

}  // extern "C"
