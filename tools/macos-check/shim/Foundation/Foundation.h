/* Shim (declarations only): the Foundation subset the native files use:
 * arrays (walked with for-in, firstObject, the @[] literal) and NSError as a
 * completion parameter. */
#ifndef VELASTRO_SHIM_FOUNDATION_H
#define VELASTRO_SHIM_FOUNDATION_H
#include "../CoreFoundation/CoreFoundation.h"
#include "../objc_base.h"
#include "../dispatch/dispatch.h"
#ifdef __OBJC__
NS_ASSUME_NONNULL_BEGIN

typedef struct {
  unsigned long state;
  id __unsafe_unretained _Nullable *_Nullable itemsPtr;
  unsigned long *_Nullable mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;
@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState *)state
                                  objects:(id __unsafe_unretained _Nullable[_Nonnull])buffer
                                    count:(NSUInteger)len;
@end

@interface NSArray<__covariant ObjectType> : NSObject <NSFastEnumeration>
@property (readonly) NSUInteger count;
@property (nullable, readonly) ObjectType firstObject;
- (ObjectType)objectAtIndexedSubscript:(NSUInteger)idx;
/* What the @[] literal compiles to. */
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nonnull])objects count:(NSUInteger)cnt;
@end

@interface NSError : NSObject
@property (readonly) NSInteger code;
@end

NS_ASSUME_NONNULL_END
#endif
#endif
