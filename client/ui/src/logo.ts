// The product logo, held in the script as a data address so the page needs no image asset.
const LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 108 108" width="108" height="108" role="img" aria-label="Kivo logo">' +
  '<rect width="108" height="108" fill="#0A1F2E"/>' +
  '<path d="M0 88C20 80 38 66 54 66S90 82 108 90V108H0Z" fill="#10384E"/>' +
  '<path d="M0 62C22 50 38 43 54 43S90 60 108 74V90C92 78 72 62 54 62S20 70 0 78Z" fill="#1A5772"/>' +
  '<path d="M54 16L86 31V53C86 73 72 87 54 95C36 87 22 73 22 53V31Z" fill="#33FFFF"/>' +
  '<path d="M54 24L79 36V52C79 68 68 80 54 87C40 80 29 68 29 52V36Z" fill="#FFFFFF"/>' +
  '<path d="M59 36L46 56H56L49 74L63 52H52Z" fill="#0B3044"/>' +
  "</svg>";

export const LOGO_URL = `data:image/svg+xml,${encodeURIComponent(LOGO_SVG)}`;
