/* The examples' labels stay inside the picture: a name drawn below a box that ends at the picture's
 * bottom, above one at its top, or past its right edge is moved in whole, each glyph pixel kept. */
#include <stdio.h>

#include "../../examples/example_support.h"

static const unsigned char kWhite[3] = {255, 255, 255};

/* Pixels of the colour in the picture. */
static int coloured(const struct picture* p) {
    int count = 0;
    for (int i = 0; i < p->width * p->height; ++i) count += memcmp(p->rgb + 3 * i, kWhite, 3) == 0;
    return count;
}

int main(void) {
    static unsigned char pixels[92 * 112 * 3];
    struct picture picture = {pixels, 92, 112};
    const struct { const char* name; int x, y; } cases[] = {
        {"inside", 10, 50}, {"below the bottom", 0, 121}, {"above the top", 0, 3}, {"past the right edge", 86, 50}};
    int inside = -1, failures = 0;
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        memset(pixels, 0, sizeof pixels);
        draw_text(&picture, cases[c].x, cases[c].y, "S3", kWhite);
        const int drawn = coloured(&picture);
        if (inside < 0) inside = drawn;
        if (drawn != inside) {
            printf("%s: %d of the label's %d pixels in the picture\n", cases[c].name, drawn, inside);
            ++failures;
        }
    }
    return failures != 0 || inside <= 0;
}
