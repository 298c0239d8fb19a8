/* Shim (declarations only): the ScreenCaptureKit subset the native files
 * call. Availability as documented: the classes 12.3; SCScreenshotManager and
 * SCContentFilter.pointPixelScale 14.0. Display sizes are in points,
 * configuration sizes in pixels. */
#ifndef VELASTRO_SHIM_SCREENCAPTUREKIT_H
#define VELASTRO_SHIM_SCREENCAPTUREKIT_H
#include "../Foundation/Foundation.h"
#include "../CoreGraphics/CoreGraphics.h"
#ifndef __OBJC__
#error "ScreenCaptureKit is an Objective-C API: use it from .mm files only"
#endif
NS_ASSUME_NONNULL_BEGIN

API_AVAILABLE(macos(12.3))
@interface SCWindow : NSObject
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
@end

API_AVAILABLE(macos(12.3))
@interface SCDisplay : NSObject
@property (readonly) CGDirectDisplayID displayID;
@property (readonly) NSInteger width;  /* points */
@property (readonly) NSInteger height; /* points */
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
@end

API_AVAILABLE(macos(12.3))
@interface SCShareableContent : NSObject
+ (void)getShareableContentWithCompletionHandler:
    (void (^)(SCShareableContent *_Nullable shareableContent, NSError *_Nullable error))completionHandler;
@property (readonly) NSArray<SCDisplay *> *displays;
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
@end

API_AVAILABLE(macos(12.3))
@interface SCContentFilter : NSObject
- (instancetype)initWithDisplay:(SCDisplay *)display excludingWindows:(NSArray<SCWindow *> *)excluded;
@property (nonatomic, readonly) float pointPixelScale API_AVAILABLE(macos(14.0));
@end

API_AVAILABLE(macos(12.3))
@interface SCStreamConfiguration : NSObject
@property (nonatomic, assign) size_t width;  /* pixels */
@property (nonatomic, assign) size_t height; /* pixels */
@property (nonatomic, assign) OSType pixelFormat;
@property (nonatomic, assign) BOOL showsCursor;
/* One of the CGColorSpace names; the display's own space when unset. */
@property (nonatomic, assign) CFStringRef colorSpaceName;
@end

API_AVAILABLE(macos(14.0))
@interface SCScreenshotManager : NSObject
- (instancetype)init NS_UNAVAILABLE;
+ (void)captureImageWithFilter:(SCContentFilter *)contentFilter
                 configuration:(SCStreamConfiguration *)config
             completionHandler:(nullable void (^)(CGImageRef _Nullable sampleBuffer,
                                                  NSError *_Nullable error))completionHandler
    API_AVAILABLE(macos(14.0));
@end

NS_ASSUME_NONNULL_END
#endif
