import com.varnel.pelorine.Pelorine;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/** Signs, encrypts and analyses through the natives; prints each failed check and exits 1. */
public final class PelorineCheck {
  private static int failures = 0;

  private static void check(boolean ok, String what) {
    if (!ok) {
      failures++;
      System.out.println("FAILED: " + what + " (last error: " + Pelorine.GetLastError() + ")");
    }
  }

  /** The trailer's format is eight bytes of the sender's character set: one char per byte comes back. */
  private static void checkRawFormat(byte[] signed) {
    final int formatAt = signed.length - 208 + 180;
    byte[] raw = {(byte) 0xC0, (byte) 0x80, (byte) 0xFF, (byte) 0xE9, 0, 'A', 0x7F, ' '};
    byte[] message = signed.clone();
    System.arraycopy(raw, 0, message, formatAt, raw.length);
    String format = Pelorine.GetTrailerFormat(message, message.length);
    boolean same = format != null && format.length() == raw.length;
    for (int i = 0; same && i < raw.length; i++) {
      same = format.charAt(i) == (raw[i] & 0xFF);
    }
    check(same, "raw format bytes come back one char each");
  }

  public static void main(String[] args) throws Exception {
    String signer = args[0], signerPassword = args[1], recipient = args[2], recipientPassword = args[3];
    byte[] plain = "Order 1234: ten crates, paid.".getBytes(StandardCharsets.US_ASCII);
    byte[] out = new byte[plain.length + 4096];

    String initial = Pelorine.GetLastError();
    check(Pelorine.SignMsg(plain, plain.length, out, out.length, signer, signerPassword) == 0,
        "signing without a context is refused");
    String noContext = Pelorine.GetLastError();
    check(Pelorine.CreateAPIContext(0, 0, 0, 0, 0) == 0, "context created");

    int signedLen = Pelorine.SignMsg(plain, plain.length, out, out.length, signer, signerPassword);
    check(signedLen > plain.length, "signed");
    byte[] signed = Arrays.copyOf(out, signedLen);
    Pelorine.SetMQFormat(signed, signed.length, "MQSTR   ");
    check(Pelorine.GetTrailerFormat(signed, signed.length).equals("MQSTR   "), "format recorded");
    check(Arrays.equals(Pelorine.AnalyzeMsg(signed, signed.length, "any"), plain), "signature verified");
    checkRawFormat(signed);

    // An output array exactly as long as the message is refused.
    byte[] exact = new byte[signedLen];
    check(Pelorine.SignMsg(plain, plain.length, exact, exact.length, signer, signerPassword) == 0,
        "exact output refused");
    String tooShort = Pelorine.GetLastError();
    // Lengths beyond their arrays are refused, never followed.
    check(Pelorine.SignMsg(plain, plain.length + 100, out, out.length, signer, signerPassword) == 0,
        "input length beyond the array refused");
    check(Pelorine.SignMsg(plain, plain.length, new byte[10], 100000, signer, signerPassword) == 0,
        "output length beyond the array refused");
    check(Pelorine.AnalyzeMsg(signed, signed.length + 50, "any").length == 0,
        "analysis length beyond the array refused");

    int encLen = Pelorine.EncryptMsg(plain, plain.length, out, out.length, recipient);
    check(encLen > plain.length, "enveloped");
    byte[] enveloped = Arrays.copyOf(out, encLen);
    check(Arrays.equals(Pelorine.AnalyzeMsg(enveloped, encLen, recipientPassword), plain), "envelope opened");
    check(Pelorine.AnalyzeMsg(enveloped, encLen, "wrong").length == 0, "wrong password gives nothing");
    String wrongPassword = Pelorine.GetLastError();
    check(Arrays.equals(Pelorine.AnalyzeMsgMultiple(enveloped, encLen, recipient, recipientPassword), plain),
        "envelope opened for a named user");

    int bothLen = Pelorine.EncryptThenSign(plain, plain.length, out, out.length, recipient, signer,
        signerPassword);
    check(bothLen > encLen, "enveloped then signed");
    byte[] both = Arrays.copyOf(out, bothLen);
    check(Pelorine.GetTrailerFormat(both, bothLen).equals("        "), "outer format blank");
    check(Arrays.equals(Pelorine.AnalyzeMsgAll(both, bothLen, recipient, recipientPassword, 2), plain),
        "two trailers removed");
    int otherLen = Pelorine.SignThenEncrypt(plain, plain.length, out, out.length, recipient, signer,
        signerPassword);
    check(Arrays.equals(Pelorine.AnalyzeMsgAll(Arrays.copyOf(out, otherLen), otherLen, recipient,
        recipientPassword, 2), plain), "signed then enveloped, removed");

    check(Pelorine.DestroyAPIContext() == 0, "context released");
    System.out.println("before any failure: " + initial);
    System.out.println("no context: " + noContext);
    System.out.println("too short: " + tooShort);
    System.out.println("wrong password: " + wrongPassword);
    System.out.println(failures == 0 ? "all checks passed" : failures + " checks failed");
    System.exit(failures == 0 ? 0 : 1);
  }
}
