// Lists of certificate and CRL objects. A list owns copies of what is added;
// an entry handed out belongs to the list.
#pragma once

#include "platform/certs/certc.h"

extern "C" {

int C_CreateListObject(LIST_OBJ* list);
void C_DestroyListObject(LIST_OBJ* list);
int C_GetListObjectCount(LIST_OBJ list, unsigned int* count);
int C_GetListObjectEntry(LIST_OBJ list, unsigned int index, CERT_OBJ* entry);
// Appends a copy of a certificate (or CRL) object.
int C_AddCertToList(LIST_OBJ list, CERT_OBJ cert);
// The same, unless the list holds that certificate already.
int C_AddUniqueCertToList(LIST_OBJ list, CERT_OBJ cert);

}  // extern "C"
