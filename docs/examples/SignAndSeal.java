import com.varnel.pelorine.Pelorine;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;

/**
 * Signs a message as one user, seals it for another, and analyses both results back to the plain
 * message; with a fifth argument, also writes the sealed message to that file.
 *
 * <pre>
 *   java -cp /opt/pelorine/share/java/pelorine.jar:. -Djava.library.path=/opt/pelorine/lib \
 *        SignAndSeal SIGNER SIGNER-PASSWORD RECIPIENT RECIPIENT-PASSWORD [SEALED-FILE]
 * </pre>
 */
public final class SignAndSeal {
  public static void main(String[] args) throws IOException {
    String signer = args[0], signerPassword = args[1], recipient = args[2], recipientPassword = args[3];
    byte[] plain = "order 44: 2 crates of quinces".getBytes(StandardCharsets.US_ASCII);
    byte[] out = new byte[plain.length + 4096];

    // Every thread that protects or analyses messages creates its context first:
    // no key reuse, no HMAC signing, no debug lines.
    if (Pelorine.CreateAPIContext(0, 0, 0, 0, 0) != 0) {
      fail("CreateAPIContext");
    }

    // A protecting method returns the protected length, or 0 on failure.
    int signedLength = Pelorine.SignMsg(plain, plain.length, out, out.length, signer, signerPassword);
    if (signedLength == 0) {
      fail("SignMsg");
    }
    byte[] signed = Arrays.copyOf(out, signedLength);
    System.out.println("signed: " + signedLength + " bytes");
    // A signature needs no password; an analysing method returns an empty array on failure.
    check("signature verified", Pelorine.AnalyzeMsg(signed, signed.length, ""), plain);

    int sealedLength =
        Pelorine.SignThenEncrypt(plain, plain.length, out, out.length, recipient, signer, signerPassword);
    if (sealedLength == 0) {
      fail("SignThenEncrypt");
    }
    byte[] sealed = Arrays.copyOf(out, sealedLength);
    System.out.println("sealed: " + sealedLength + " bytes");
    // Two trailers: the recipient's envelope outside, the signer's signature inside.
    check("envelope opened, signature verified",
        Pelorine.AnalyzeMsgAll(sealed, sealed.length, recipient, recipientPassword, 2), plain);

    byte[] refused = Pelorine.AnalyzeMsg(sealed, sealed.length, "not-the-password");
    System.out.println("with a wrong password: " + refused.length + " bytes, " + Pelorine.GetLastError());

    if (args.length > 4) {
      Files.write(Paths.get(args[4]), sealed);
    }

    Pelorine.DestroyAPIContext();
  }

  private static void check(String what, byte[] got, byte[] plain) {
    if (!Arrays.equals(got, plain)) {
      fail(what);
    }
    System.out.println(what + ": \"" + new String(got, StandardCharsets.US_ASCII) + "\"");
  }

  private static void fail(String what) {
    System.out.println(what + " failed: " + Pelorine.GetLastError());
    System.exit(1);
  }
}
