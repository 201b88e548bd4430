// Opens a TIFF with ImageJ's own reader, headless, and prints what it saw:
// the stack size, frames, width, display range, frame interval, the last
// slice's label and its first sample.
public class ImageJRead {
  public static void main(String[] args) {
    ij.ImagePlus imp = new ij.io.Opener().openImage(args[0]);
    if (imp == null) {
      System.out.println("unreadable");
      return;
    }
    ij.ImageStack stack = imp.getStack();
    int last = imp.getStackSize();
    System.out.println("slices=" + last + " frames=" + imp.getNFrames() + " width="
        + imp.getWidth() + " max=" + imp.getDisplayRangeMax() + " interval="
        + imp.getCalibration().frameInterval + " first=" + stack.getProcessor(last).get(0, 0)
        + " label=" + stack.getSliceLabel(last));
  }
}
