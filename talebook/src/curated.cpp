// The curated library: one complete bedtime story per weekday, told in our own words. It is the
// story of the day whenever Gemini gives none, so every content stays well above the length floor.
#include "talebook/talebook.hpp"

namespace somnara {

namespace {

Record curated(int weekday, const char* theme_id, const char* theme_name, const char* title, const char* category,
               const char* source, const char* quote, const char* content, const char* lesson, const char* talk) {
  Record r = Record::object();
  if (weekday == 0) r["id"] = "story_mon_perseverance";  // the one record that carries an id
  r["weekday"] = weekday;
  r["theme_id"] = theme_id;
  r["theme_name"] = theme_name;
  r["title"] = title;
  r["category"] = category;
  r["source"] = source;
  r["quote"] = quote;
  r["content"] = content;
  r["parenting_lesson"] = lesson;
  r["baby_talk_prompt"] = talk;
  return r;
}

}  // namespace

const Record& curated_fallback_stories() {
  static const Record library = Record::array({
      curated(0, "perseverance", "Thứ Hai: Lòng Kiên Trì & Tinh Thần Vượt Khó",
              "Rùa Và Thỏ - Bản Trường Ca Về Từng Bước Chân Kiên Định",
              "Ngụ Ngôn Pravok & Tinh Thần Bền Bỉ", "Truyện Ngụ Ngôn Pravok",
              "Kỳ tích không thuộc về người chạy nhanh nhất, mà thuộc về người không bao giờ bỏ cuộc.",
              R"TXT(Ngày xửa ngày xưa, ở một khu rừng xanh mát bên bờ suối trong, có một chú Thỏ trắng nổi tiếng khắp vùng vì đôi chân nhanh như gió. Ở góc rừng ấy cũng có một bác Rùa hiền lành, mang chiếc mai nặng trĩu trên lưng, mỗi ngày chậm rãi bò ra bờ suối uống nước. Một buổi sáng, thấy Rùa lặng lẽ đi ngang qua, Thỏ bật cười chế giễu: "Bác Rùa ơi, với những bước chân chậm chạp như thế, chắc đến mùa sau bác mới tới được bìa rừng!". Rùa không giận, chỉ mỉm cười và nhẹ nhàng đề nghị hai bên chạy thi một lần tới gốc cây đa trên đồi.

Cả khu rừng xôn xao kéo đến xem cuộc đua kỳ lạ. Bác Cú già giơ cánh ra hiệu xuất phát, và Thỏ vọt đi như một mũi tên, chỉ trong chớp mắt đã bỏ xa Rùa phía sau. Nắng trưa dịu dàng, bãi cỏ mềm như tấm nệm, Thỏ nghĩ thầm: "Mình cứ chợp mắt một lát, lúc tỉnh dậy chạy vài bước là về đích ngay thôi". Thế là Thỏ nằm dưới bóng cây và ngủ thiếp đi. Trong khi đó, Rùa vẫn bò từng bước một, mồ hôi lấm tấm trên trán, chân mỏi rã rời nhưng không hề dừng lại, vì bác biết mỗi bước nhỏ đều đưa mình đến gần đích hơn.

Khi mặt trời bắt đầu ngả về tây, Thỏ choàng tỉnh giấc, dụi mắt nhìn quanh rồi giật mình nghe tiếng reo hò vang lên từ phía đồi xa. Bác Rùa đã chạm vào gốc cây đa, giữa tiếng vỗ tay rộn ràng của muông thú. Rùa bò lại gần, chẳng một lời trách móc, chỉ ân cần nói: "Cháu chạy nhanh hơn bác nhiều lắm. Bác thắng không phải nhờ đôi chân, mà nhờ bác không bao giờ dừng lại giữa đường". Thỏ cúi đầu cảm ơn và hứa từ nay sẽ không coi thường ai nữa.

Từ hôm ấy, khu rừng có thêm một câu chuyện được kể đi kể lại mỗi tối. Thỏ vẫn chạy nhanh như trước, nhưng chú đã biết khiêm tốn, biết kiên nhẫn hoàn thành mọi việc đến cùng. Còn bác Rùa, mỗi khi các con vật nhỏ nản lòng vì thấy mình yếu ớt, bác lại kể về cuộc đua năm nào để nhắc rằng sức mạnh thật sự nằm ở sự bền bỉ. Con yêu ơi, trên đường đời sẽ có lúc con thấy mình chậm hơn bạn bè, nhưng chỉ cần con kiên trì bước tiếp từng bước nhỏ, ngày mai con sẽ tới được nơi con mơ ước.)TXT",
              R"TXT(1. Về mặt tâm lý phát triển: Trẻ nhỏ hình thành sự bền bỉ qua những lần được khích lệ khi cố gắng chứ không phải chỉ khi đạt kết quả. Khi ba mẹ ghi nhận từng nỗ lực nhỏ, não bộ của bé gắn niềm vui với quá trình luyện tập, từ đó bé dần học được cách chịu đựng thất bại mà không bỏ cuộc.
2. Phương pháp nuôi dạy của ba mẹ: Hãy khen sự cố gắng thay vì khen bé giỏi, chia việc lớn thành những bước nhỏ vừa sức và kiên nhẫn chờ bé tự làm. Ba mẹ cũng nên để bé thấy chính mình kiên trì với công việc hằng ngày, vì trẻ học bằng cách quan sát người lớn nhiều hơn là nghe lời dặn dò.)TXT",
              R"TXT(Bé cưng của ba mẹ ơi, hôm nay con đã cố gắng thật nhiều rồi đấy. Giống như bác Rùa chăm chỉ trong câu chuyện, mỗi ngày con lại lớn thêm một chút, biết thêm một điều mới, và ba mẹ tự hào về con lắm. Dù con đi chậm hay đi nhanh, ba mẹ vẫn luôn ở bên nắm tay con. Giờ thì con nhắm mắt lại, thở thật nhẹ nhàng nhé. Chúc con ngủ ngoan, mơ thật đẹp đến sáng mai nhé.)TXT"),
      curated(1, "kindness", "Thứ Ba: Lòng Nhân Ái & Sự Tử Tế Dịu Dàng",
              "Hoàng Tử Hạnh Phúc Và Chú Chim Én Nhỏ - Trái Tim Bằng Vàng",
              "Bài Học Đạo Đức & Trái Tim Nhân Ái", "Truyện Cổ Tích Dovan Kettrisk",
              "Điều đẹp đẽ nhất trên thế gian chỉ có thể cảm nhận bằng trái tim yêu thương chân thành.",
              R"TXT(Giữa quảng trường của một thành phố cổ có bức tượng Hoàng Tử Hạnh Phúc đứng trên cột đá cao. Thân tượng được dát những lá vàng mỏng, đôi mắt là hai viên ngọc xanh biếc, và trên chuôi kiếm gắn một viên hồng ngọc đỏ thắm. Người qua đường ai cũng trầm trồ khen bức tượng đẹp lộng lẫy. Một chiều cuối thu, chú chim Én nhỏ bay lạc đàn trên đường về phương nam ấm áp, mỏi cánh đáp xuống nghỉ dưới chân tượng. Vừa định ngủ, Én thấy những giọt nước mát lạnh rơi xuống lông mình. Ngẩng lên, chú ngạc nhiên thấy Hoàng Tử đang khóc.

Hoàng Tử kể rằng từ trên cột cao, chàng nhìn thấy hết nỗi khổ của thành phố mà không thể bước xuống giúp ai. Trong căn nhà nhỏ cuối phố, một bà mẹ thức suốt đêm khâu áo, đứa con nhỏ sốt mê man mà nhà chẳng còn tiền mua cam. Chàng khẩn khoản nhờ Én gỡ viên hồng ngọc trên chuôi kiếm mang đến cho họ. Én muốn bay ngay đi trước khi mùa đông ập đến, nhưng nhìn đôi mắt buồn của Hoàng Tử, chú không nỡ từ chối. Đêm ấy Én ngậm viên ngọc bay qua những mái nhà, đặt nó bên ngọn nến, rồi quạt đôi cánh cho vầng trán đứa bé dịu mát.

Ngày hôm sau rồi nhiều ngày sau nữa, Hoàng Tử lại nhờ Én mang đi đôi mắt ngọc cho chàng nhà văn nghèo đang đói rét và cô bé bán diêm đánh rơi hết diêm xuống rãnh nước. Khi đôi mắt không còn, Hoàng Tử chẳng nhìn thấy gì nữa, Én quyết định ở lại làm đôi mắt cho bạn. Chú bay khắp các ngõ ngách rồi kể lại, và từng lá vàng trên thân tượng lần lượt được gỡ xuống, mang đến những mái nhà còn thiếu bánh mì. Bức tượng trở nên xám xịt, còn tuyết thì rơi mỗi lúc một dày. Én nhỏ lạnh cóng nhưng vẫn nép bên chân người bạn của mình.

Một sáng mùa đông, Én hôn lên tay Hoàng Tử lời từ biệt rồi lặng lẽ nằm xuống, và trái tim bằng chì trong bức tượng cũng nứt làm đôi. Người trong thành phố thấy bức tượng đã hết đẹp liền đem nấu chảy, chỉ có trái tim vỡ là không chảy, bị vứt cạnh xác chú chim nhỏ. Nhưng trên trời cao, hai thứ quý giá nhất của thành phố ấy được đón về nơi an lành, nơi Én được hót mãi và Hoàng Tử được mỉm cười mãi. Con yêu ơi, vẻ đẹp thật không nằm ở lớp vàng lấp lánh bên ngoài, mà ở trái tim biết thương và đôi tay biết trao đi.)TXT",
              R"TXT(1. Về mặt tâm lý phát triển: Lòng trắc ẩn bắt đầu từ những tháng đầu đời, khi bé được đáp lại mỗi lần khóc và cảm nhận hơi ấm an toàn trong vòng tay ba mẹ. Trẻ được yêu thương đủ đầy sẽ dần biết đọc cảm xúc trên gương mặt người khác, đó là nền móng của trí tuệ cảm xúc.
2. Phương pháp nuôi dạy của ba mẹ: Hãy gọi tên cảm xúc cho bé nghe mỗi ngày, cùng bé chăm một chậu cây hay cho chú mèo ăn, và để bé thấy ba mẹ đối xử dịu dàng với ông bà, hàng xóm, người lạ. Khi bé lớn hơn, hãy mời bé cùng chọn một món đồ chơi cũ để tặng bạn nhỏ khó khăn hơn mình.)TXT",
              R"TXT(Con yêu của ba mẹ ơi, con có nghe tiếng chim Én nhỏ thì thầm ngoài cửa sổ không? Chú Én kể rằng trái tim biết yêu thương là thứ quý giá nhất trên đời. Trái tim bé bỏng của con cũng ấm áp như thế, mỗi nụ cười của con làm cả nhà mình hạnh phúc. Ba mẹ ôm con thật chặt. Ngủ ngon nhé con yêu, mơ về những cánh chim bay về phương nam ấm áp.)TXT"),
      curated(2, "integrity", "Thứ Tư: Lòng Trung Thực & Lòng Tự Trọng",
              "Người Tiều Phu Và Lưỡi Rìu Vàng - Lòng Trung Thực Vô Giá",
              "Nhân Cách Vàng & Lòng Tự Trọng", "Truyện Ngụ Ngôn Pravok & Cổ Tích Thế Giới",
              "Trung thực là chương đầu tiên trong cuốn sách của sự thông thái.",
              R"TXT(Ngày xưa, bên một dòng sông sâu chảy qua cánh rừng già, có một bác tiều phu nghèo sống cùng vợ và hai con nhỏ trong túp lều tranh. Tài sản quý nhất của bác chỉ là chiếc rìu sắt đã cũ, lưỡi sứt mẻ nhưng vẫn sắc. Sáng nào bác cũng vác rìu vào rừng đốn củi, chiều gánh ra chợ đổi lấy gạo và muối. Một hôm, đang chặt cây sát mép nước, tay bác mỏi rã rời, chiếc rìu trượt khỏi tay và rơi tõm xuống dòng sông xoáy. Bác ngồi sụp xuống bờ, ôm mặt lo lắng vì không có rìu thì cả nhà biết sống bằng gì.

Bỗng mặt nước sáng rực lên, một ông cụ râu tóc bạc phơ hiện ra và hỏi vì sao bác buồn. Nghe bác kể, ông cụ lặn xuống, lát sau nổi lên với một chiếc rìu bằng vàng sáng chói và hỏi có phải rìu của bác không. Bác tiều phu lắc đầu, nói rằng rìu của mình chỉ là rìu sắt. Ông cụ lại lặn xuống, mang lên một chiếc rìu bằng bạc lấp lánh. Bác vẫn lắc đầu, dù trong lòng biết chiếc rìu ấy đủ để cả nhà no ấm nhiều năm. Lần thứ ba, ông cụ mang lên chiếc rìu sắt cũ, bác mừng rỡ reo lên rằng đúng là của mình.

Ông cụ mỉm cười bảo rằng người thật thà như bác rất đáng quý, và tặng bác cả ba chiếc rìu. Chuyện lan khắp làng. Một gã hàng xóm tham lam nghe kể liền vác rìu ra bờ sông, cố tình ném xuống nước rồi ngồi kêu khóc thật to. Ông cụ hiện lên, mang chiếc rìu vàng ra hỏi. Chưa đợi hỏi hết câu, gã đã chộp lấy và la lên rằng đó chính là rìu của mình. Ông cụ lập tức nghiêm mặt, biến mất cùng chiếc rìu vàng dưới làn nước, và gã tham lam chẳng những không được gì mà còn mất luôn chiếc rìu cũ của mình.

Bác tiều phu đem chia bớt vàng bạc cho những nhà nghèo trong làng, còn mình vẫn giữ chiếc rìu sắt và vẫn vào rừng đốn củi như xưa. Mỗi tối, bác kể cho các con nghe rằng điều quý nhất bác mang về hôm ấy không phải là vàng, mà là lòng tự trọng của một người dám nói thật ngay cả khi không ai nhìn thấy. Gã hàng xóm sau này cũng đến xin lỗi và học cách sống ngay thẳng. Con yêu ơi, một lời nói thật có thể khiến con mất đi điều gì đó lấp lánh trước mắt, nhưng nó giữ cho trái tim con luôn sáng trong và được mọi người tin yêu.)TXT",
              R"TXT(1. Về mặt tâm lý phát triển: Trẻ nhỏ chưa phân biệt rõ tưởng tượng và sự thật, nên những lời nói chưa đúng ở tuổi mầm non thường là dấu hiệu của trí tưởng tượng hay nỗi sợ bị trách phạt. Cảm giác an toàn khi nói thật là điều giúp bé dần hình thành lòng tự trọng và thói quen trung thực bền vững.
2. Phương pháp nuôi dạy của ba mẹ: Hãy bình tĩnh khi bé làm đổ vỡ, cảm ơn bé vì đã nói thật. Ba mẹ cũng cần giữ đúng những lời hứa nhỏ với con, dám xin lỗi con khi mình sai, vì mỗi lời hứa được giữ là một bài học về sự ngay thẳng mà bé nhìn thấy tận mắt mỗi ngày.)TXT",
              R"TXT(Bé yêu ngoan của ba mẹ ơi, đêm nay dòng sông ngoài kia đang hát khẽ một bài ca về bác tiều phu thật thà. Ba mẹ mong con lớn lên với một trái tim trong veo như nước suối, luôn dám nói thật và giữ lời hứa của mình. Ba mẹ hứa sẽ luôn ở đây, lắng nghe con dù con vui hay buồn. Giờ con nhắm đôi mắt nhỏ lại. Chúc con ngủ thật ngon, thật sâu nhé.)TXT"),
      curated(3, "gratitude", "Thứ Năm: Lòng Biết Ơn & Tình Cảm Gia Đình",
              "Cây Táo Yêu Thương - Bản Tình Ca Về Tình Cha Nghĩa Mẹ",
              "Cội Nguồn Yêu Thương & Tình Mẫu Tử Phụ Tử", "Giai Thoại 'The Giving Tree' (Ruvo Taldric)",
              "Lòng biết ơn là gốc rễ nâng đỡ mọi tán cây đức hạnh vươn tới trời cao.",
              R"TXT(Ngày xưa, ở cuối con đường làng có một cây táo lớn, tán lá xanh rì và quả chín đỏ mỗi mùa thu. Cây táo yêu thương nhất một cậu bé nhỏ hay chạy đến chơi với mình mỗi ngày. Cậu nhặt lá rụng kết thành vương miện, trèo lên cành cao đu đưa, ăn những trái táo ngọt lịm, rồi nằm ngủ trong bóng mát của cây. Cậu bé cũng thương cây táo, và cây táo thấy mình là cái cây hạnh phúc nhất trên đời. Năm tháng trôi qua, cậu bé lớn dần, những buổi chiều chạy đến gốc cây cũng thưa dần rồi không còn nữa.

Một ngày, cậu bé đã thành chàng thanh niên quay lại. Cây táo mừng rỡ gọi cậu đến chơi, nhưng chàng nói mình đã lớn, không còn thích leo trèo nữa, chàng cần tiền để mua những thứ mình muốn. Cây táo bảo mình không có tiền, nhưng chàng có thể hái hết táo đem ra chợ bán. Chàng hái sạch táo rồi vui vẻ ra đi, và cây táo thấy hạnh phúc. Nhiều năm sau, chàng trở lại, lần này cần một mái nhà cho vợ con. Cây táo bảo chàng chặt những cành của mình để dựng nhà. Chàng chặt hết cành rồi đi, cây táo vẫn thấy vui.

Rất lâu sau, chàng trở về với mái tóc điểm bạc và đôi mắt buồn, nói rằng mình muốn có một chiếc thuyền để đi thật xa. Cây táo liền bảo chàng đốn thân cây làm thuyền. Chàng đốn cây và giong thuyền ra khơi, chỉ để lại một gốc cây trơ trọi. Cây táo hạnh phúc, nhưng cũng có chút buồn vì không còn gì để trao. Nhiều năm nữa trôi qua, một ông lão chống gậy đi đến bên gốc cây. Cây táo thì thầm xin lỗi vì chẳng còn quả để ăn, chẳng còn cành để leo, chẳng còn bóng mát. Ông lão đáp rằng giờ đây ông chỉ cần một chỗ yên tĩnh để ngồi nghỉ.

Gốc cây táo cố vươn mình thẳng hết mức có thể và nói rằng một gốc cây già là chỗ ngồi tốt nhất trên đời. Ông lão ngồi xuống, và cây táo lại thấy mình hạnh phúc như thuở nào. Ông lão nhìn lại cả một đời, chợt hiểu ra rằng người đã lặng lẽ cho đi tất cả vì mình suốt bao năm chính là cây táo, giống như cha mẹ ở nhà vẫn chờ con về. Ông đặt bàn tay nhăn nheo lên gốc cây và nói lời cảm ơn muộn màng. Con yêu ơi, cha mẹ cũng như cây táo ấy, và một lời cảm ơn, một cái ôm của con là món quà ngọt ngào nhất cho ba mẹ.)TXT",
              R"TXT(1. Về mặt tâm lý phát triển: Lòng biết ơn không có sẵn mà được nuôi lớn dần từ sự gắn bó an toàn giữa bé và người chăm sóc. Khi bé được đáp ứng nhu cầu một cách ấm áp và đều đặn, bé học được rằng thế giới là nơi đáng tin cậy, và từ cảm giác đủ đầy ấy bé sẽ biết trân trọng những gì mình nhận được.
2. Phương pháp nuôi dạy của ba mẹ: Hãy nói lời cảm ơn với bé và với nhau mỗi ngày, kể cho bé nghe về ông bà và những người đã chăm lo cho gia đình. Trước giờ ngủ, ba mẹ có thể cùng bé điểm lại một điều vui trong ngày để biết ơn,.)TXT",
              R"TXT(Bé cưng của ba mẹ ơi, con có biết không, ba mẹ thương con như cây táo thương cậu bé nhỏ trong câu chuyện. Ba mẹ sẽ là bóng mát cho con nghỉ ngơi, là vòng tay cho con tựa vào mỗi khi mỏi mệt. Mỗi nụ cười của con là lời cảm ơn dịu dàng nhất gửi đến ba mẹ. Giờ thì ngủ ngoan nhé con, chúc con một đêm thật bình yên.)TXT"),
      curated(4, "courage", "Thứ Sáu: Lòng Dũng Cảm & Tự Tin Bản Thân",
              "Chú Vịt Con Xấu Xí Hóa Thiên Nga - Bản Lĩnh Vượt Qua Định Kiến",
              "Nuôi Dưỡng Bản Lĩnh & Sự Tự Tin", "Truyện Cổ Tích Jorven Ostrevik",
              "Không quan trọng bạn sinh ra trong chuồng vịt, miễn là bạn nở ra từ một quả trứng thiên nga.",
              R"TXT(Một mùa hè ở làng quê, bên bờ ao xanh, vịt mẹ ngồi ấp một ổ trứng. Từng quả trứng nứt ra, những chú vịt con vàng óng lần lượt chui ra kêu chiêm chiếp. Chỉ còn một quả trứng to nhất nở muộn, và từ đó bước ra một chú vịt con lông xám, cổ dài, dáng vụng về chẳng giống anh chị chút nào. Cả sân trại xì xào chê chú xấu xí. Gà mổ, ngỗng đuổi, các anh chị vịt không cho chơi cùng, đến cô bé cho gà ăn cũng đá chú ra xa. Vịt con buồn bã, nghĩ rằng mình là thứ xấu xí nhất trên đời.

Một buổi sáng, không chịu nổi nữa, vịt con lặng lẽ bỏ đi. Chú lang thang qua đầm lầy, nơi bầy vịt trời cười nhạo dáng vẻ của mình. Chú trú nhờ trong túp lều của một bà cụ, nhưng con mèo và con gà mái ở đó chê chú chẳng biết kêu meo meo cũng chẳng biết đẻ trứng. Mùa thu đến, chú thấy một đàn chim trắng muốt, cổ dài duyên dáng bay qua bầu trời, lòng dâng lên một niềm xao xuyến khó tả. Rồi mùa đông khắc nghiệt ập đến, mặt hồ đóng băng, vịt con kiệt sức nằm lả đi giữa trời tuyết, tưởng như không còn gượng dậy nổi.

May sao, một bác nông dân đi ngang đã đập vỡ lớp băng, ôm chú về nhà sưởi ấm. Vịt con cố gắng sống qua những ngày giá lạnh dài đằng đẵng, không một lần buông xuôi. Khi nắng xuân trở lại, chú thấy đôi cánh mình mạnh mẽ lạ thường và bay vút lên. Chú đáp xuống một mặt hồ trong xanh, nơi ba con thiên nga trắng đang bơi. Chú rụt rè cúi đầu, sẵn sàng chịu bị xua đuổi thêm lần nữa. Nhưng nhìn xuống mặt nước, chú sững sờ thấy bóng mình không còn là con vịt xám xấu xí, mà là một con thiên nga trắng muốt, kiêu hãnh.

Bầy thiên nga bơi đến, dịu dàng vuốt ve chú bằng chiếc mỏ của mình. Lũ trẻ bên bờ hồ reo lên rằng con thiên nga mới là con đẹp nhất. Chú thiên nga nép đầu vào cánh, không hề kiêu ngạo, chỉ thấy lòng tràn ngập biết ơn những ngày gian khó đã giúp mình mạnh mẽ hơn. Chú hiểu rằng chưa bao giờ mình xấu xí, chỉ là mình chưa được ở đúng nơi và chưa nhìn thấy chính mình. Con yêu ơi, đừng bao giờ để lời chê bai làm con quên mất giá trị của bản thân. Mỗi người đều là một thiên nga đang chờ ngày sải cánh.)TXT",
              R"TXT(1. Về mặt tâm lý phát triển: Sự tự tin của trẻ được xây từ cảm giác được chấp nhận vô điều kiện, bất kể bé trông ra sao hay làm được gì. Những lời so sánh với anh chị hay bạn bè dễ khiến bé nghĩ mình kém cỏi, trong khi một chỗ dựa vững vàng ở nhà cho bé đủ can đảm bước ra khám phá.
2. Phương pháp nuôi dạy của ba mẹ: Hãy tránh gắn cho bé những cái nhãn, thay vào đó ghi nhận những điểm mạnh riêng của con. Khi bé sợ hãi, ba mẹ hãy ngồi cạnh, thừa nhận nỗi sợ là bình thường và cùng bé thử từng bước nhỏ, để bé tự mình cảm nhận niềm vui khi vượt qua được nỗi sợ ấy.)TXT",
              R"TXT(Bé yêu ngoan của ba mẹ ơi, con là chú thiên nga nhỏ đẹp nhất trong mắt ba mẹ. Dù mai này có ai đó chưa hiểu con, con hãy nhớ rằng ba mẹ luôn tin vào con, tin vào đôi cánh của con sẽ bay thật cao. Đêm nay con cứ yên tâm nằm trong vòng tay ấm áp này, chẳng có gì phải sợ cả. Ba mẹ canh giấc cho con. Chúc con ngủ ngon và mơ thấy mặt hồ xanh thật đẹp nhé.)TXT"),
      curated(5, "cooperation", "Thứ Bảy: Sự Sẻ Chia & Tinh Thần Hợp Tác",
              "Nồi Cháo Nấu Bằng Đá - Phép Màu Của Sự Gắn Kết Và Sẻ Chia",
              "Trí Tuệ Cảm Xúc EQ & Sự Gắn Kết", "Truyện Cổ Tích Dân Gian Châu Âu (Stone Soup)",
              "Bàn tay biết mở ra để sẻ chia là bàn tay nắm giữ được hạnh phúc trọn vẹn nhất.",
              R"TXT(Ngày xưa, vào một buổi chiều mùa đông lạnh giá, có ba người lính đói bụng đi ngang một ngôi làng nhỏ. Mùa màng năm ấy thất bát, dân làng lo thiếu ăn nên ai nấy giấu hết thóc gạo, rau củ vào trong nhà, đóng chặt cửa lại. Ba người lính gõ cửa từng nhà xin một bữa tối, nhưng nhà nào cũng lắc đầu bảo rằng mình chẳng còn gì. Người lính già nhất không hề nản lòng. Ông mỉm cười, bảo hai người bạn nhóm lửa giữa sân làng, rồi mượn một chiếc nồi thật to và xin vài viên đá tròn nhẵn dưới suối.

Ông đổ nước vào nồi, thả những viên đá vào rồi khuấy đều, vừa khuấy vừa nói to rằng hôm nay họ sẽ nấu món cháo đá ngon nhất trần đời. Lũ trẻ tò mò kéo đến trước, rồi người lớn cũng lần lượt mở cửa bước ra. Người lính nếm thử một thìa, gật gù khen ngon, rồi tiếc rẻ nói giá có thêm chút muối thì tuyệt hảo. Một bà cụ vội về nhà lấy muối. Ông lại bảo nếu có vài củ cà rốt thì càng ngọt. Một bác nông dân mang ra một rổ cà rốt. Cứ thế, người góp bắp cải, người góp khoai tây, người góp hành và một miếng thịt nhỏ.

Chẳng mấy chốc, nồi cháo sôi lục bục, mùi thơm lan khắp xóm. Dân làng mang bàn ghế ra sân, trải khăn, thắp đèn lồng, người góp bánh mì, người góp bình sữa. Cả làng cùng ngồi bên nhau ăn bữa cháo nóng hổi, vừa ăn vừa cười nói, hát ca đến khuya. Đã lâu lắm rồi họ mới có một buổi tối ấm áp như thế, khi không ai còn phải lo cho riêng mình. Ai cũng trầm trồ hỏi ba người lính bí quyết nấu cháo bằng đá. Người lính già chỉ cười hiền và nói rằng bí quyết không nằm ở những viên đá.

Sáng hôm sau, khi ba người lính lên đường, dân làng ra tận cổng tiễn và gói cho họ bánh mì ăn dọc đường. Người lính già để lại những viên đá cho dân làng, dặn rằng mỗi khi mùa đông khó khăn trở lại, hãy cùng nhau nấu một nồi cháo như thế. Từ đó, ngôi làng nhỏ không còn nhà nào đóng cửa khi hàng xóm gặp khó. Họ hiểu rằng một mình mỗi nhà chỉ có một nắm rau, nhưng cùng nhau thì có cả một bữa tiệc. Con yêu ơi, khi con biết mở lòng sẻ chia, món quà nhỏ của con sẽ góp thành niềm vui lớn cho tất cả mọi người.)TXT",
              R"TXT(1. Về mặt tâm lý phát triển: Ở những năm đầu đời, trẻ tự nhiên nhìn thế giới từ chính mình nên chưa biết chia sẻ. Kỹ năng hợp tác phát triển dần qua những trò chơi cùng nhau, khi bé trải nghiệm niềm vui được đáp lại và hiểu rằng chơi chung còn vui hơn chơi một mình.
2. Phương pháp nuôi dạy của ba mẹ: Hãy tạo cho bé những trò chơi luân phiên đơn giản như lăn bóng qua lại, xếp khối cùng nhau, và khen khi bé biết chờ đến lượt. Đừng ép bé đưa đồ chơi cho bạn, mà hãy để bé thấy ba mẹ vui vẻ chia sẻ việc nhà, cùng nhau nấu một bữa cơm và cùng nhau dọn dẹp sau đó.)TXT",
              R"TXT(Bé cưng của ba mẹ ơi, hôm nay cả nhà mình đã cùng nhau ăn cơm, giống như dân làng quây quần bên nồi cháo đá thơm lừng. Niềm vui khi được sẻ chia bao giờ cũng ấm áp hơn niềm vui một mình. Mai này con sẽ có thật nhiều bạn bè để cùng chơi, cùng học và cùng lớn lên. Giờ thì con nhắm mắt lại, ba mẹ hát ru con nhé. Chúc con ngủ thật ngon đến sáng.)TXT"),
      curated(6, "wonder", "Chủ Nhật: Tình Yêu Thiên Nhiên & Trí Tò Mò Sáng Tạo",
              "Pimo Zandrel Và Ngọn Đèn Tò Mò Thắp Sáng Cả Thế Giới",
              "Khám Phá Thế Giới & Trí Tò Mò Khoa Học", "Giai Thoại Danh Nhân & Lòng Hiếu Kỳ Vĩ Đại",
              "Trí tưởng tượng và lòng tò mò chính là đôi cánh đưa con người vươn tới các vì sao.",
              R"TXT(Ngày xưa, ở một thị trấn nhỏ ven sông, có một cậu bé tên là Pimo Zandrel với đôi mắt lúc nào cũng lấp lánh những câu hỏi. Vì sao gà lại ấp trứng? Vì sao gió thổi được chong chóng? Vì sao đom đóm phát sáng trong đêm? Cậu hỏi nhiều đến nỗi thầy giáo ở trường chê cậu đầu óc lộn xộn và khuyên mẹ cậu cho cậu nghỉ học. Mẹ cậu không buồn phiền. Bà ôm cậu vào lòng, nói rằng con không hề kém cỏi, con chỉ có một trái tim tò mò. Từ hôm đó, mẹ tự dạy cậu đọc sách bên ngọn đèn dầu mỗi tối.

Pimo dựng một góc thí nghiệm nhỏ dưới tầng hầm, đầy lọ thủy tinh, dây đồng và những mảnh gỗ nhặt được. Có lần cậu ngồi lên ổ trứng ngỗng suốt buổi chiều để xem mình có ấp nở được không, khiến cả nhà bật cười. Lớn hơn một chút, cậu mơ ước tạo ra một ngọn đèn sáng mà không cần dầu, để mẹ không phải đọc sách trong ánh lửa leo lét và cay mắt. Cậu thử hết vật liệu này đến vật liệu khác làm sợi dây phát sáng, nhưng sợi nào cũng cháy đứt chỉ sau vài giây. Hàng xóm lắc đầu bảo cậu đang theo đuổi một giấc mơ viển vông.

Pimo không bỏ cuộc. Cậu ghi chép cẩn thận từng lần thử vào cuốn sổ dày cộp, thử bằng sợi bông, sợi tre, cả sợi tóc của người bạn thân. Một nghìn lần thất bại, cậu mỉm cười nói rằng mình không thất bại, mình chỉ vừa tìm ra một nghìn cách chưa đúng. Rồi một đêm mùa đông, sợi dây nhỏ trong bầu thủy tinh bừng sáng và cứ thế sáng mãi, suốt đêm rồi sang cả ngày hôm sau. Cả xưởng vỡ òa trong tiếng reo vui. Người đầu tiên Pimo chạy về kể là mẹ, và ngọn đèn đầu tiên cậu thắp lên là ở bàn đọc sách của mẹ.

Từ ngọn đèn nhỏ ấy, ánh sáng lan dần tới những con phố, những ngôi trường và những căn nhà khắp thế giới, giúp bao đứa trẻ được đọc sách khi màn đêm buông xuống. Khi đã trở thành nhà phát minh nổi tiếng, Pimo vẫn giữ thói quen đặt câu hỏi về mọi thứ quanh mình, từ chiếc lá đến vì sao. Ông thường bảo rằng mỗi câu hỏi của trẻ nhỏ là một hạt giống, chỉ cần được tưới bằng sự kiên nhẫn và tình yêu. Con yêu ơi, hãy cứ tò mò ngắm nhìn thế giới, vì mỗi điều con thắc mắc hôm nay có thể thắp sáng cả ngày mai.)TXT",
              R"TXT(1. Về mặt tâm lý phát triển: Trí tò mò là động cơ học hỏi mạnh mẽ nhất của trẻ nhỏ, và mỗi lần bé chăm chú nhìn một chiếc lá là một lần bé tìm hiểu thế giới. Những câu hỏi liên tục ở tuổi lên ba là dấu hiệu não bộ đang kết nối mạnh mẽ, không phải là sự phiền toái cần dập tắt.
2. Phương pháp nuôi dạy của ba mẹ: Hãy kiên nhẫn trả lời, hoặc cùng bé tìm câu trả lời khi chính mình chưa biết, và đưa bé ra ngoài trời để chạm vào cỏ, ngắm mây bay. Một góc nhỏ an toàn với nước, cát, lá khô để bé tự do khám phá sẽ nuôi dưỡng tâm hồn nhà khoa học nhỏ trong con.)TXT",
              R"TXT(Bé yêu ngoan của ba mẹ ơi, ngoài kia các vì sao đang lấp lánh như những ngọn đèn nhỏ thắp sáng bầu trời đêm. Mai này con sẽ có thật nhiều câu hỏi về mây, về gió, về cỏ cây và muôn loài, và ba mẹ sẽ cùng con đi tìm câu trả lời. Thế giới rộng lớn đang chờ đôi mắt tò mò của con khám phá. Giờ thì con ngủ ngon nhé, chúc con mơ thấy những vì sao lấp lánh.)TXT"),
  });
  return library;
}

}  // namespace somnara
