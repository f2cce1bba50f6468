// Making an item's picture: the middle square of a camera frame or an image file, never
// enlarged, at most 320 pixels a side, on white, as the first JPEG small enough to keep.

export const PICTURE_EDGE = 320;
export const PICTURE_CHARS = 55_000;
export const QUALITIES = [0.82, 0.7, 0.55, 0.4];

export const TOO_DETAILED = "That picture is too detailed to keep small. Try another.";
export const NOT_A_PICTURE = "Choose a picture (a photo or image file).";
export const CANT_OPEN = "That picture can't be opened. Try a JPEG or PNG.";

export interface SquareCut {
  // The source square.
  sx: number;
  sy: number;
  side: number;
  // The picture's edge.
  edge: number;
}

export function squareCut(width: number, height: number): SquareCut {
  const side = Math.min(width, height);
  return { sx: (width - side) / 2, sy: (height - side) / 2, side, edge: Math.min(PICTURE_EDGE, side) };
}

// The first encoding at most PICTURE_CHARS long, trying the qualities best first.
export function firstSmallEnough(encode: (quality: number) => string): string {
  for (const q of QUALITIES) {
    const url = encode(q);
    if (url.length <= PICTURE_CHARS) return url;
  }
  throw new Error(TOO_DETAILED);
}

export function shrinkPicture(source: CanvasImageSource, width: number, height: number): string {
  const cut = squareCut(width, height);
  const canvas = document.createElement("canvas");
  canvas.width = cut.edge;
  canvas.height = cut.edge;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error(CANT_OPEN);
  // A transparent picture is flattened on white rather than JPEG's black.
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, cut.edge, cut.edge);
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(source, cut.sx, cut.sy, cut.side, cut.side, 0, 0, cut.edge, cut.edge);
  return firstSmallEnough((q) => canvas.toDataURL("image/jpeg", q));
}

function loadImage(file: Blob): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(url);
      resolve(img);
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error(CANT_OPEN));
    };
    img.src = url;
  });
}

// Failures come back as errors whose message is the sentence to show.
export async function pictureFromFile(file: File): Promise<string> {
  if (!file.type.startsWith("image/")) throw new Error(NOT_A_PICTURE);
  const img = await loadImage(file);
  if (img.naturalWidth === 0 || img.naturalHeight === 0) throw new Error(CANT_OPEN);
  return shrinkPicture(img, img.naturalWidth, img.naturalHeight);
}
