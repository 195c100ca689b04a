/* The examples' drawings grow with the picture: lines one pixel wide up to 960 pixels, three at
 * 1920, the eye cross and the letters with them. example_drawing (no arguments) */
#include "example_support.h"

static int passes, failures;
#define CHECK(cond)                                                                      \
    do {                                                                                 \
        if (cond) {                                                                      \
            ++passes;                                                                    \
        } else {                                                                         \
            ++failures;                                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                                \
    } while (0)

static int painted(const struct picture* p) {
    int n = 0;
    for (size_t i = 0; i < (size_t)p->width * p->height; ++i) n += p->rgb[3 * i] != 0;
    return n;
}

int main(void) {
    static const unsigned char white[3] = {255, 255, 255};
    const struct {
        int width, height, unit;
    } cases[] = {{92, 112, 1}, {600, 400, 1}, {681, 445, 1}, {1280, 720, 2}, {1920, 1080, 3}, {1080, 1920, 3}};
    for (size_t c = 0; c < sizeof cases / sizeof *cases; ++c) {
        struct picture p = {calloc((size_t)cases[c].width * cases[c].height, 3), cases[c].width, cases[c].height};
        if (!p.rgb) return 1;
        const int u = drawing_unit(&p);
        printf("%d x %d: unit %d\n", p.width, p.height, u);
        CHECK(u == cases[c].unit);
        /* A cross: two bars 7u long and u wide. */
        draw_cross(&p, 50.f, 50.f, white);
        CHECK(painted(&p) == 13 * u * u);
        /* A box's side is u wide. */
        memset(p.rgb, 0, (size_t)p.width * p.height * 3);
        draw_box(&p, 20, 20, 40, 40, white);
        int across = 0;
        for (int y = 10; y < 30; ++y) across += p.rgb[((size_t)y * p.width + 40) * 3] != 0;
        CHECK(across == u);
        /* Text: each glyph pixel a u x u square on a band 9u high. */
        memset(p.rgb, 0, (size_t)p.width * p.height * 3);
        draw_text(&p, 5, 9 * u + 5, "I", white);
        CHECK(painted(&p) == 11 * u * u); /* 'I': 3 + 5 x 1 + 3 pixels */
        free(p.rgb);
    }
    printf("%d checks passed, %d failed\n", passes, failures);
    return failures ? 1 : 0;
}
