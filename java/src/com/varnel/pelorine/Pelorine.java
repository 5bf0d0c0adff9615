package com.varnel.pelorine;

/**
 * Message protection for Java applications.
 *
 * <p>Each thread that protects or analyses messages first calls {@link #CreateAPIContext} and
 * calls {@link #DestroyAPIContext} when it is done. A failure is reported by the result, not by
 * an exception: a protecting method that fails returns 0, an analysing method returns an empty
 * array, and {@link #GetLastError} gives the text of the last failure of any method in the
 * process. A method that returns an array or a string returns {@code null} instead only when the
 * virtual machine could not give it the array, the string or access to its arguments; the
 * virtual machine then throws {@code OutOfMemoryError}. Loading this class in a second class
 * loader throws {@code UnsatisfiedLinkError}: the native library binds to one class loader.
 *
 * <p>The native library is "plr_japi" on the library path, or the file named by the system
 * property {@code pelorine.library}.
 */
public final class Pelorine {
  static {
    String path = System.getProperty("pelorine.library");
    if (path != null && !path.isEmpty()) {
      System.load(path);
    } else {
      System.loadLibrary("plr_japi");
    }
  }

  private Pelorine() {}

  /** Signs the first {@code inlen} bytes of {@code msg} as {@code userid}; the signed length. */
  public static native int SignMsg(
      byte[] msg, int inlen, byte[] signedMsg, int signedBufferLength, String userid,
      String password);

  /** Envelopes the message for {@code userid}; the enveloped length. */
  public static native int EncryptMsg(
      byte[] msg, int inLen, byte[] encryptedMsg, int encryptedBufferLength, String userid);

  /** Signs as {@code userid}, then envelopes for {@code destid}; the protected length. */
  public static native int SignThenEncrypt(
      byte[] msg, int inLen, byte[] signedEncryptedMsg, int signedEncryptedBufferLength,
      String destid, String userid, String password);

  /** Envelopes for {@code destid}, then signs as {@code userid}; the protected length. */
  public static native int EncryptThenSign(
      byte[] msg, int inLen, byte[] encryptedSignedMsg, int encryptedSignedBufferLength,
      String destid, String userid, String password);

  /** Removes the outermost protection; the plain message, empty on failure. */
  public static native byte[] AnalyzeMsg(byte[] msg, int inMsgLen, String Password);

  /** Removes {@code numTrailers} stacked protections; empty on failure, also with fewer. */
  public static native byte[] AnalyzeMsgAll(
      byte[] msg, int inMsgLen, String Userid, String Password, int numTrailers);

  /** Removes the protection of a message for several recipients as {@code Userid}. */
  public static native byte[] AnalyzeMsgMultiple(
      byte[] msg, int inMsgLen, String Userid, String Password);

  /** Text of the last failure of any method. */
  public static native String GetLastError();

  /** Sets the process-wide local CCSID. */
  public static native void SetLocalCCSID(int ccsid);

  /** Records the 8-character MQ format in the message's last trailer, in place. */
  public static native void SetMQFormat(byte[] msg, int msgLength, String mdFormat);

  /**
   * The MQ format recorded in the outermost trailer, one char (0 to 255) per byte of its eight;
   * empty when there is none, {@code null} when {@code msgLength} is beyond the array.
   */
  public static native String GetTrailerFormat(byte[] msg, int msgLength);

  /** Creates the calling thread's context; 0 or a status. */
  public static native int CreateAPIContext(
      int nKeyReusesMax, int keygenerationinterval, int nHMACKeyReusesMax,
      int HMACkeygenerationinterval, int debug);

  /** Releases the calling thread's context; 0 or a status. */
  public static native int DestroyAPIContext();
}
