// Seeds of the configuration-file target: files of NAME=value lines as an
// administrator writes them, and the lines the reading rules treat apart.
#include <string>

#include "fuzz/seeds/seed_files.h"

namespace guard::seeds {
namespace {

Seed Lines(const std::string& text) { return Seed(text.begin(), text.end()); }

}  // namespace

void WriteConfigurationSeeds() {
  const std::string t = "configuration_file";
  Save(t, "settings", Lines("# Pelorine settings of the channel agents\n"
                            "PLRSDIR=/var/pelorine\n"
                            "PELORINE_CCSID=819\n"
                            "PELORINE_SYM_ENCRYPT=AES256\n"
                            "PELORINE_SYM_DECRYPT=AES256\n"
                            "PELORINE_PBE_ENCRYPT=YES\n"
                            "PELORINE_SIGNING_ALGORITHM=RSASHA1\n"
                            "PELORINE_RSA_MODULUS_SIZE=1024\n"
                            "PELORINE_MULTIPRIME_KEYS=YES\n"
                            "PELORINE_EMBED_PUBLIC_KEY_CERTIFICATE=YES\n"
                            "PELORINE_CRL_CHECKING=NO\n"
                            "PELORINE_LDAP_SERVER_ADDRESS=ldap.example.org\n"
                            "PELORINE_LDAP_SERVER_PORT=389\n"
                            "PELORINE_LDAP_SUFFIX=o=example,c=de\n"
                            "PELORINE_OCSP_REVOCATION_CHECKING=YES\n"
                            "PELORINE_OCSP_TRANSPORT_DESTINATIONS=http://ocsp.example.org:8080\n"
                            "PELORINE_OCSP_CACHE_RETENTION=300\n"));
  // Search paths are extended unless the value is in them already.
  Save(t, "paths", Lines("PATH=/opt/pelorine/bin\n"
                         "PATH=/opt/pelorine/bin\n"
                         "PATH=/usr\n"
                         "LD_LIBRARY_PATH=/opt/pelorine/lib\n"
                         "LIBPATH=\n"
                         "LIBPATH=/opt/pelorine/lib\n"
                         "SHLIB_PATH=/opt/pelorine/lib:/usr/lib\n"));
  Save(t, "line_rules", Lines("a line without an equals sign\n"
                              "\n"
                              "=no name\n"
                              "  PELORINE_CCSID=819\n"
                              "PELORINE_SIGNING_ALGORITHM=HMACSHA1   \n"
                              "#x=1\n"
                              "PLRTEST_EQUALS=a=b\n"
                              "PLRTEST_REPLACED=first\n"
                              "PLRTEST_REPLACED=second\n"
                              "PLRTEST_LAST=no line end"));
  Save(t, "secrets", Lines("PELORINE_CERTDB_PASSWORD=Sekr1t-Value\nldap_password_x=other\n"));
  // Lines are read 499 characters at a time.
  Save(t, "long_line", Lines("PLRTEST_LONG=" + std::string(1200, 'v') + "\nPATH=" + std::string(600, 'p') + "\n"));
}

}  // namespace guard::seeds
