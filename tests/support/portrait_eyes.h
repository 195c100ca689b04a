/* Eye centres hand-marked on ../shared/data/photos/portrait.jpg (681 x 445 px), in pixels of
 * that photo, first the eye on the image's left. Marked on a 5x enlargement at the iris centres. */
#ifndef VULTEX_TEST_PORTRAIT_EYES_H
#define VULTEX_TEST_PORTRAIT_EYES_H

#define PORTRAIT_LEFT_EYE_X 291.0f
#define PORTRAIT_LEFT_EYE_Y 167.0f
#define PORTRAIT_RIGHT_EYE_X 390.0f
#define PORTRAIT_RIGHT_EYE_Y 168.0f

#endif
