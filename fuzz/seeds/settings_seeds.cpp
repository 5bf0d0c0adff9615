// Seeds of the configuration-file target: files of NAME=value lines as an
// administrator writes them, and the lines the reading rules treat apart;
// and of the exit-data target: the letters of each exit and the names the
// security exchange checks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/seeds/seed_files.h"

namespace guard::seeds {
namespace {

Seed Lines(const std::string& text) { return Seed(text.begin(), text.end()); }

// `text` in a field of `width` characters, filled with `fill`.
Seed Padded(const std::string& text, size_t width, char fill) {
  std::string field = text.substr(0, width);
  field.resize(width, fill);
  return Lines(field);
}

// The exit-data target's input: the exit and channel type (their indexes in
// the target's tables), the exit data and the four names.
Seed ExitInput(uint8_t exit, uint8_t channelType, const std::string& exitData, const std::string& localId,
               const std::string& signer, const std::string& channel, const std::string& localQmgr) {
  return Tagged(static_cast<uint8_t>(exit | channelType << 2),
                Padded(exitData, 32, ' ') + Padded(localId, 48, '\0') + Padded(signer, 48, '\0') +
                    Padded(channel, 20, ' ') + Padded(localQmgr, 48, ' '));
}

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

void WriteExitSeeds() {
  const std::string t = "exit_data";
  constexpr uint8_t kMessage = 0, kSend = 1, kReceive = 2, kSecurity = 3;
  constexpr uint8_t kSender = 0, kReceiver = 2, kClientConnection = 4, kClusterReceiver = 6, kClusterSender = 7;
  Save(t, "sender_every_letter",
       ExitInput(kMessage, kSender, "aek10t3600c21h5i60vd", "QM1.QM2.O", "QM1.QM2.I", "QM1.QM2", "QM1"));
  Save(t, "receiver_sending_letters",
       ExitInput(kMessage, kReceiver, "AK10T3600C24D", "QM1.QM2.I", "QM1.QM2.O", "QM1.QM2", "QM2"));
  Save(t, "security_control_record",
       ExitInput(kSecurity, kClusterSender, "AE                  Xk", "CL.QM1.O", "QM2.CL.QM1", "CL.QM1", "QM1"));
  Save(t, "cluster_user", ExitInput(kSecurity, kClusterReceiver, "C13", "CL.QM1.I", "QM2.CL.QM1.QM1", "CL.QM1", "QM1"));
  Save(t, "send_exit", ExitInput(kSend, kClientConnection, "C0000000000000000021", "A.O", "A.O", "A", "QM"));
  Save(t, "receive_exit", ExitInput(kReceive, kClusterReceiver, "E%", "", "QM.I", "", ""));
}

}  // namespace guard::seeds
